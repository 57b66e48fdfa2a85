#include "bootloader/UnitLock.h"

#include <algorithm>
#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#endif

std::string UnitLock::forUnit (const std::string& prefix, const std::string& path)
{
    // FNV-1a, 64 bits: short, stable across builds and platforms.
    uint64_t hash = 0xcbf29ce484222325ull;

    for (const auto c : path)
    {
        hash ^= (uint8_t) c;
        hash *= 0x100000001b3ull;
    }

    static constexpr char digits[] = "0123456789abcdef";
    std::string name = prefix + "-";

    for (int shift = 60; shift >= 0; shift -= 4)
        name += digits[(hash >> shift) & 0xf];

    return name;
}

#if defined(_WIN32)

UnitLock::UnitLock (const std::string& name)
{
    // Global: copies in other sessions (another user signed in) count too.
    auto* handle = CreateMutexA (nullptr, FALSE, ("Global\\" + name).c_str());

    if (handle == nullptr)
        return;

    // An abandoned mutex is one whose holder ended without letting go: it is ours now.
    const auto waited = WaitForSingleObject (handle, 0);

    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        mutex = handle;
    else
        CloseHandle (handle);
}

UnitLock::~UnitLock()
{
    if (mutex == nullptr)
        return;

    ReleaseMutex (static_cast<HANDLE> (mutex));
    CloseHandle (static_cast<HANDLE> (mutex));
}

bool UnitLock::held() const noexcept { return mutex != nullptr; }

#elif defined(__linux__)

UnitLock::UnitLock (const std::string& name)
{
    // A bound abstract socket name: no file to leave behind or to lack permission for, and
    // the kernel frees the name with the last descriptor, also when the process dies.
    const int socketDescriptor = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (socketDescriptor < 0)
        return;

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the name is abstract. A name that does not fit is cut.
    const auto size = std::min (name.size(), sizeof (address.sun_path) - 1);
    std::memcpy (address.sun_path + 1, name.data(), size);
    const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + size);

    if (::bind (socketDescriptor, reinterpret_cast<const sockaddr*> (&address), length) == 0)
        descriptor = socketDescriptor;
    else
        ::close (socketDescriptor);
}

#else

UnitLock::UnitLock (const std::string& name)
{
    const auto path = "/tmp/" + name + ".lock";
    const int fileDescriptor = ::open (path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);

    if (fileDescriptor < 0)
        return;

    if (::flock (fileDescriptor, LOCK_EX | LOCK_NB) == 0)
        descriptor = fileDescriptor;
    else
        ::close (fileDescriptor);
}

#endif

#if ! defined(_WIN32)

UnitLock::~UnitLock()
{
    if (descriptor >= 0)
        ::close (descriptor);
}

bool UnitLock::held() const noexcept { return descriptor >= 0; }

#endif
