// Runs under LD_PRELOAD with the simulated unit, linked against the system's hidapi as
// the application is. Passes only if the unit, not the real library, answered.

#include <hidapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    int failures = 0;

    // Records a failure and carries on, so one run can report several. main() returns early only
    // where a null pointer makes the next step impossible.
    void check (bool condition, const char* what)
    {
        if (! condition)
        {
            std::fprintf (stderr, "FAILED: %s\n", what);
            ++failures;
        }
    }
}

int main()
{
    const char* summaryPath = std::getenv ("QUELBRIN_SIM_SUMMARY");
    check (summaryPath != nullptr, "QUELBRIN_SIM_SUMMARY is set");

    if (summaryPath == nullptr)
        return 1;

    // A summary left by an earlier run could otherwise satisfy the checks at the end.
    std::remove (summaryPath);

    auto* list = hid_enumerate (0x04D8, 0xF045);
    check (list != nullptr, "the unit is enumerated");

    if (list == nullptr)
        return 1;

    // The path belongs to the list, so the device is opened before the list is freed.
    auto* device = hid_open_path (list->path);
    hid_free_enumeration (list);
    check (device != nullptr, "the unit opens");

    if (device == nullptr)
        return 1;

    hid_set_nonblocking (device, 1);

    // Report ID 0, SOH, the code 0x01 escaped as 10 01, CRC 0x1021 low byte first with its 0x10
    // escaped as 10 10, then EOT.
    const unsigned char identify[] = { 0x00, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04 };
    check (hid_write (device, identify, sizeof (identify)) == static_cast<int> (sizeof (identify)), "identify written");

    std::vector<unsigned char> buffer (245);
    check (hid_read (device, buffer.data(), buffer.size()) == 64, "a 64-byte answer");

    // Tarvik: 01 01 05 01 and CRC 0xD8E4, escaped.
    const std::vector<unsigned char> expected { 0x01, 0x10, 0x01, 0x05, 0x10, 0x01, 0xE4, 0xD8, 0x04 };
    check (std::vector<unsigned char> (buffer.begin(), buffer.begin() + 9) == expected, "the configured model answers");

    const unsigned char startApplication[] = { 0x00, 0x01, 0x05, 0xA5, 0x50, 0x04 };
    hid_write (device, startApplication, sizeof (startApplication));
    // A non-blocking read with nothing to deliver returns 0, so -1 shows an error and not just
    // silence.
    check (hid_read (device, buffer.data(), buffer.size()) == -1, "reads fail once the application runs");

    hid_close (device);
    hid_exit();

    std::ifstream in (summaryPath);
    std::stringstream text;
    text << in.rdbuf();
    const auto summary = text.str();
    // The newline is part of the match, so a count of 10 or more cannot pass for 1. If the file is
    // missing, the text is empty and these four checks fail.
    check (summary.find ("requests.identify=1\n") != std::string::npos, "summary counts the identify request");
    check (summary.find ("requests.startApplication=1\n") != std::string::npos, "summary counts the start request");
    check (summary.find ("state=application\n") != std::string::npos, "summary shows the unit left update mode");
    check (summary.find ("model=5.1\n") != std::string::npos, "summary shows the configured model");

    std::printf ("%s\n", failures == 0 ? "preload probe passed" : "preload probe failed");
    return failures == 0 ? 0 : 1;
}
