#pragma once

#include "bootloader/BootLoaderOwner.h"
#include "bootloader/RunRecord.h"
#include "bootloader/UnitLock.h"
#include "bootloader/UnitWatch.h"
#include "bootloader/core/UpdateProtocol.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct hid_device_;
class SleepInhibitor;

/** How a connection keeps time: a millisecond clock for its requests' deadlines, and the
    ticks of its message-thread timer. Tests replace both, so that time-outs and the search
    for the unit run without waiting on the real clock. */
struct BootLoaderClock
{
    /** Milliseconds on a monotonic clock, wrapping at 2^32. Read on the worker thread. */
    std::function<uint32_t()> nowMs;

    /** True: the connection's own 50 ms timer ticks it. False: whoever made it calls tick(). */
    bool ticksItself = true;

    /** The system's millisecond counter and the connection's own timer. */
    static BootLoaderClock system();
};

/** Where the worker's one search for the unit stands. It leaves searching once, to whichever
    outcome comes first: the worker's, or the timer's deadline (givenUp). */
enum class UnitSearch
{
    searching,     // the worker has not finished looking yet
    opened,        // the unit is open and the run goes on
    inUse,         // another copy of the application holds the lock on the unit
    noUnit,        // no unit in update mode is attached
    notOpenable,   // a unit is attached but could not be opened (permissions, on Linux)
    givenUp        // the deadline came first: the owner heard "no unit", and the worker, which
                   // may still be inside hidapi, lets the unit be: nothing is written to it
};

/** What a connection is given besides its owner. Everything is the real thing unless a
    test, or the command line, hands in something else. */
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
};

/** One update run against one unit: finds and opens it, then drives the update's protocol
    (UpdateProtocol) over hidapi.

    A worker thread owns the unit and the protocol: it writes what the protocol gives, reads
    what the unit answers and queues the protocol's events. A 50 ms timer on the message
    thread counts down the search for the unit and hands the queued events to the owner.
    Only the event queue, the search's outcome and the stop request cross the two threads.
    Only one connection may exist at a time: hidapi's state is library-wide and a worker that
    ends releases it. Once the run has ended for good (up to date, refused, not started) the
    worker closes the unit and leaves hidapi, so that a connection kept on an ending screen
    costs nothing and a watch for units may look.

    From the erase request until the run ends, however it ends, the worker keeps the computer
    awake (SleepInhibitor): a computer that slept then would leave the unit half written. */
class BootLoader final : private juce::Timer,
                         private juce::Thread
{
public:
    /** Starts the worker and the timer; owner must outlive the connection. Message thread. */
    explicit BootLoader (BootLoaderOwner* owner, ConnectionSettings settings = {});

    /** The paths of the units in update mode attached now, as hidapi lists them. */
    static std::vector<std::string> listUnits();

    /** The units in update mode attached now, as hidapi lists them, each with what else the
        listing and the system say of it, for a watch that follows units (UnitWatch). */
    static std::vector<ListedUnit> lookAtUnits();

    /** Stops the timer, then the worker (which closes the unit); the record's writer is
        waited for at most RunRecord::teardownWaitMs. Message thread; may run inside this
        connection's own timerCallback, through the owner's last call. */
    ~BootLoader() override;

    /** One tick of the timer: counts down the search, then tells the owner what the run did
        since the last tick: progress values, the latest status line, the model, a stall or a
        resumption, and last how the run ended. Message thread. The connection's own timer
        calls it every 50 ms unless its clock says otherwise; the owner may destroy the
        connection inside the call that reports the end. */
    void tick();

    /** For an owner that gives up on a run (the command line on a stall): stops the worker,
        then tells the owner what the run did since the last tick, as a tick would, its
        ending included. From then on nothing is written to the unit, and the owner has heard
        where the run ended: a late answer that let the run go on, even to the start request,
        is said, never hidden behind the stall. Message thread; not inside this connection's
        own calls to the owner. */
    void finish();

    /** The owner's stop (the user stopped the command): ends the run where it is, as closing
        the connection would, and says so in the record; then as finish(). The unit, if its
        erase went out, stays in update mode with its bootloader, to be updated again. An
        ending the run reached before the stop took effect is still reported. Message thread;
        not inside this connection's own calls to the owner. */
    void stop();

    /** True once the erase request has gone out (or its write was tried): from then on the
        unit's firmware is incomplete until a run finishes. Any thread. */
    bool wasEraseSent() const noexcept { return eraseSent.load(); }

    /** How the search for the unit ended, or searching. Any thread. */
    UnitSearch getUnitSearch() const noexcept { return unitSearch.load(); }

    /** True once the worker has made its last call into hidapi: the search failed, the
        deadline came first and it closed a unit opened too late, or the run ended for good and
        it closed the unit. hidapi is not made for two callers at once: until then nobody else
        may call it (a watch for units waits its turn). A stalled run keeps the unit open for a
        late answer until the connection goes. Any thread. */
    bool hasLeftHidapi() const noexcept { return leftHidapi.load(); }

    /** The file that holds this run's record; none when there is none or it could not be
        written. Any thread. */
    juce::File getRecordFile() const { return record.getFile(); }

    static constexpr int vendorIdValue = 0x04D8;
    static constexpr int productIdValue = 0xF045;
    static constexpr int timerIntervalMs = 50;
    /** Ticks to wait for the unit to open before the owner hears connectionFailed. */
    static constexpr int connectTicks = 40;

    /** The status line of a run whose unit stopped answering; a late answer may resume it. */
    static constexpr const char* noResponseLine = UpdateProtocol::noResponseLine;
    /** The status line of a run whose flash does not match the image. */
    static constexpr const char* verificationFailedLine = UpdateProtocol::verificationFailedLine;
    /** Said of a finished update that the unit could not check. */
    static constexpr const char* unverifiedLine = UpdateProtocol::unverifiedLine;
    /** Said of a finished update whose unit answered a CRC that no figure here accounts for. */
    static constexpr const char* uncheckedLine = UpdateProtocol::uncheckedLine;
    /** The status line of a run whose start request could not be written. */
    static constexpr const char* startNotWrittenLine = UpdateProtocol::startNotWrittenLine;

private:
    using Event = UpdateProtocol::Event;

    //==============================================================================
    void timerCallback() override;
    void run() override;

    /** Finds and opens the unit, then drives the protocol until the run has ended or the
        connection is destroyed, and closes the unit. */
    void openAndDrive();
    /** The device figures the run compares the unit's CRC with, if any, for the record. Worker thread. */
    void noteDeviceFigures();
    /** The protocol's steps until the run has ended or the connection is destroyed. Worker thread. */
    void driveProtocol();
    /** The worker's outcome of the search, unless the timer's deadline came first: true when
        it is the outcome. Worker thread. */
    bool settleSearch (UnitSearch outcome);
    /** Holds the lock that keeps the computer awake while the protocol says the unit's
        flash is at stake, and only then. Worker thread. */
    void keepAwakeWhileFlashIsAtStake();
    /** Hands the protocol's new events to the timer. Worker thread. */
    void queueEvents();
    /** Tells the owner what the events say, the end last: the owner may destroy this
        connection inside that call. Message thread. */
    void report (const std::vector<Event>& events);

    /** One read that waits up to waitMs for a report and returns the moment one arrives:
        bytes read, 0 for none, -1 on error. */
    int readPort (uint8_t* buffer, uint32_t waitMs);
    /** One request, in as many output reports as it needs: -1 when any write failed. */
    int writePort (const uint8_t* buffer, uint16_t length);

    /** Milliseconds on the connection's clock, wrapping at 2^32. */
    uint32_t getTimeMs() const;

    //==============================================================================
    struct DeviceHolder
    {
        hid_device_* handle = nullptr;
    };

    const ConnectionSettings settings;
    RunRecord record;                          // hears the protocol, the worker and the search
    UpdateProtocol protocol;                   // the worker's alone
    BootLoaderOwner* owner = nullptr;
    std::unique_ptr<DeviceHolder> device;      // the worker's alone
    std::unique_ptr<SleepInhibitor> sleepInhibitor;   // the worker's alone
    bool inhibitorRecorded = false;                   // the worker's: the record has the lock's outcome
    juce::CriticalSection queueLock;
    std::vector<Event> queuedEvents;           // from the worker to the timer, under queueLock
    std::atomic<UnitSearch> unitSearch { UnitSearch::searching };
    std::atomic<bool> leftHidapi { false };    // the worker's: see hasLeftHidapi()
    std::atomic<bool> eraseSent { false };     // the worker's: see wasEraseSent()
    std::atomic<bool> stoppedByOwner { false };   // the owner's: see stop()
    int connectCountdown = 0;                  // the timer's alone, as is everything below
    bool stallReported = false;
    bool endReported = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootLoader)
};
