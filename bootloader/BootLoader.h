#pragma once

#include "bootloader/BootLoaderOwner.h"
#include "bootloader/RunSettings.h"
#include "bootloader/UnitList.h"
#include "bootloader/UpdateRun.h"

#include <juce_events/juce_events.h>

#include <vector>

/** The window's driver of one update run: a worker thread runs the UpdateRun, and a 50 ms
    timer on the message thread counts down the search for the unit and hands the run's
    events to the owner. Only the event queue, the search's outcome and the stop cross the
    two threads.

    Only one connection may exist at a time: hidapi's state is library-wide and a run that
    ends releases it. Once the run has ended for good (up to date, refused, not started) it
    closes the unit and leaves hidapi, so that a connection kept on an ending screen costs
    nothing and a watch for units may look. */
class BootLoader final : private juce::Timer,
                         private juce::Thread,
                         private RunEventSink
{
public:
    /** Starts the worker and the timer; owner must outlive the connection. Message thread. */
    explicit BootLoader (BootLoaderOwner* owner, ConnectionSettings settings = {});

    /** Stops the timer, then the run, and waits for the worker (which closes the unit); the
        record's writer is waited for at most RunRecord::teardownWaitMs. Message thread; may
        run inside this connection's own tick, through the owner's last call. */
    ~BootLoader() override;

    /** One tick of the timer: counts down the search, then tells the owner what the run did
        since the last tick, the ending last. Message thread. The connection's own timer
        calls it every 50 ms unless its clock says otherwise; the owner may destroy the
        connection inside the call that brings the ending. */
    void tick();

    /** See UpdateRun. Any thread. */
    bool wasEraseSent() const noexcept { return updateRun.wasEraseSent(); }
    UnitSearch getUnitSearch() const noexcept { return updateRun.getUnitSearch(); }
    bool hasLeftHidapi() const noexcept { return updateRun.hasLeftHidapi(); }
    juce::File getRecordFile() const { return updateRun.getRecordFile(); }

    static constexpr int vendorIdValue = UnitList::vendorId;
    static constexpr int productIdValue = UnitList::productId;
    static constexpr int timerIntervalMs = 50;
    /** Ticks to wait for the unit to open before the owner hears that none was found. */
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
    //==============================================================================
    void timerCallback() override;
    void run() override;
    /** Queues what the owner is to hear. Worker thread. */
    void handleEvent (const RunEvent& event) override;
    /** Tells the owner what the events say, the ending last: the owner may destroy this
        connection inside that call. Message thread. */
    void report (const std::vector<RunEvent>& events);

    //==============================================================================
    UpdateRun updateRun;
    BootLoaderOwner* owner = nullptr;
    juce::CriticalSection queueLock;
    std::vector<RunEvent> queuedEvents;   // from the worker to the timer, under queueLock
    int connectCountdown = 0;             // the timer's alone, as is everything below
    bool stallReported = false;
    bool endReported = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootLoader)
};
