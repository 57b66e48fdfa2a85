#pragma once

#include "bootloader/HidapiTurn.h"
#include "bootloader/RunRecord.h"
#include "bootloader/UnitLock.h"
#include "bootloader/core/UpdateProtocol.h"

#include <functional>
#include <memory>
#include <string>

/** How a run keeps time: a millisecond clock for its requests' deadlines, and for the
    window's driver the ticks of its message-thread timer. Tests replace both, so that
    time-outs and the search for the unit run without waiting on the real clock. */
struct BootLoaderClock
{
    /** Milliseconds on a monotonic clock, wrapping at 2^32. Read on the run's thread. */
    std::function<uint32_t()> nowMs;

    /** True: the window's driver ticks itself with its 50 ms timer. False: whoever made it
        calls tick(). */
    bool ticksItself = true;

    /** The system's millisecond counter and the driver's own timer. */
    static BootLoaderClock system();
};

/** What a run is given. Everything is the real thing unless a test, or the command line,
    hands in something else. */
struct ConnectionSettings
{
    FirmwareImages images = FirmwareImages::embedded();
    BootLoaderClock clock = BootLoaderClock::system();
    /** Locks on units are named from this and the unit's path (UnitLock::forUnit). */
    std::string lockPrefix = UnitLock::machineWide;
    /** The unit to open, by its hidapi path; empty: the first unit in update mode listed. */
    std::string unitPath;
    Safeguards safeguards;
    /** Stop once the unit has said which model it is: nothing is erased or written. */
    bool identifyOnly = false;
    /** Where the run's record goes. */
    RecordPlace record = RecordPlace::userStateFolder();
    /** Where the images' device figures come from, for the record. */
    juce::String deviceCrcOrigin = "the catalogue";
    /** Shared by the runs of one owner, so that only one of them is inside hidapi at a time;
        none: the run is hidapi's only caller (the command line). */
    std::shared_ptr<HidapiTurn> hidapiTurn;
};
