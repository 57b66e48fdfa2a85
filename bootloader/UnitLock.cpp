#include "bootloader/UnitLock.h"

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

namespace
{
    // One name for every copy and every user: the unit is one device on the machine.
    constexpr char lockName[] = "quelbrin-unit-04d8-f045";
}

#if defined(_WIN32)

UnitLock::UnitLock()
{
    // Global: copies in other sessions (another user signed in) count too.
    auto* handle = CreateMutexA (nullptr, FALSE, (std::string ("Global\\") + lockName).c_str());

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

UnitLock::UnitLock()
{
    // A bound abstract socket name: no file to leave behind or to lack permission for, and
    // the kernel frees the name with the last descriptor, also when the process dies.
    const int socketDescriptor = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (socketDescriptor < 0)
        return;

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy (address.sun_path + 1, lockName, sizeof (lockName) - 1);   // sun_path[0] = 0: abstract
    const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + sizeof (lockName) - 1);

    if (::bind (socketDescriptor, reinterpret_cast<const sockaddr*> (&address), length) == 0)
        descriptor = socketDescriptor;
    else
        ::close (socketDescriptor);
}

#else

UnitLock::UnitLock()
{
    const auto path = std::string ("/tmp/") + lockName + ".lock";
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
