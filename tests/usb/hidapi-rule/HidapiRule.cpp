// Loaded in front of the system's hidapi in the guest: every report the product writes is
// checked against hidapi's rule for a device without numbered reports, then passed on as it
// came. Linux's usbhid drops a leading 0 and sends anything else as it is, so a report
// written without its ID 0 reaches the unit unchanged there; Windows refuses it. This is the
// one place where the tier can see it.
#include <hidapi.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace
{
    constexpr unsigned char reportId = 0x00;
    // The unit's reports are 64 bytes; hidapi's buffer holds the ID in front of them.
    constexpr size_t longestWrite = 1 + 64;
    const char* const logVariable = "QUELBRIN_HIDAPI_RULE_LOG";

    using Write = int (*) (hid_device*, const unsigned char*, size_t);

    void tellBroken (const unsigned char* data, size_t length)
    {
        const char* const path = std::getenv (logVariable);
        if (path == nullptr)
            return;

        char line[96];
        const auto size = std::snprintf (line, sizeof (line), "hid_write of %zu bytes, the first 0x%02x\n",
                                         length, length > 0 ? data[0] : 0u);
        const auto file = ::open (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (file < 0)
            return;

        // One write with O_APPEND: lines from threads and processes at once stay whole.
        [[maybe_unused]] const auto written = ::write (file, line, static_cast<size_t> (size));
        ::close (file);
    }
}

extern "C" int hid_write (hid_device* device, const unsigned char* data, size_t length)
{
    static const auto next = reinterpret_cast<Write> (::dlsym (RTLD_NEXT, "hid_write"));

    if (data == nullptr || length == 0 || data[0] != reportId || length > longestWrite)
        tellBroken (data, length);

    return next != nullptr ? next (device, data, length) : -1;
}
