#pragma once

#include "bootloader/UnitEvents.h"

#include <memory>

/** The system's device events for the units hidapi lists: udev's on Linux (after its rules,
    not the kernel's own), device interface notifications on Windows. */
struct UnitMonitor
{
    /** Listening, not yet started; null where the events would not speak of the units listed:
        no udev running (a container), no notifications (before Windows 8), a stand-in in
        hidapi's place (the tests' simulated units), or a monitor that cannot be made. */
    static std::unique_ptr<UnitEvents> open();
};
