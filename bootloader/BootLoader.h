#pragma once

#include "bootloader/BootLoaderOwner.h"
#include "bootloader/RunSettings.h"
#include "bootloader/UnitList.h"
#include "bootloader/UpdateRun.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

/** The window's driver of one update run: a worker thread runs the UpdateRun, and a 50 ms
    timer on the message thread counts down the search for the unit and hands the run's
    events to the owner. Only the event queue, the search's outcome and the stop cross the
    two threads.

    Only one connection's worker may be inside hidapi at a time: hidapi's state is
    library-wide and a run that ends releases it. Connections that share the settings'
    HidapiTurn take turns: one let go while its worker is still inside a call (a held write,
    a slow open) is gone at once, and its worker finishes the call, closes the unit and hands
    the turn to the next. Once the run has ended for good (up to date, refused, not started)
    it closes the unit and leaves hidapi, so that a connection kept on an ending screen costs
    nothing and a watch for units may look. */
class BootLoader final : private juce::Timer
{
public:
    /** Starts the worker and the timer; owner must outlive the connection. Message thread. */
    explicit BootLoader (BootLoaderOwner* owner, ConnectionSettings settings = {});

    /** Stops the timer and the run, whose record has its ending at once, and returns without
        waiting for the worker: one inside hidapi finishes the call on its own, then closes
        the unit and leaves. Message thread; may run inside this connection's own tick,
        through the owner's last call. */
    ~BootLoader() override;

    /** One tick of the timer: counts down the search once the worker may look (the worker
        of a connection before may still be inside hidapi), then tells the owner what the run did
        since the last tick, the ending last. Message thread. The connection's own timer
        calls it every 50 ms unless its clock says otherwise; the owner may destroy the
        connection inside the call that brings the ending. */
    void tick();

    /** See UpdateRun. Any thread. */
    bool wasEraseSent() const noexcept;
    UnitSearch getUnitSearch() const noexcept;
    bool hasLeftHidapi() const noexcept;
    juce::File getRecordFile() const;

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
    /** The run, its thread and what it queues for the owner: the worker's, and the
        connection's until it goes. */
    struct Worker;

    void timerCallback() override;
    /** Tells the owner what the events say, the ending last: the owner may destroy this
        connection inside that call. Message thread. */
    void report (const std::vector<RunEvent>& events);

    //==============================================================================
    std::shared_ptr<Worker> worker;
    const std::shared_ptr<HidapiTurn> turn;   // null: the connection is hidapi's only caller
    BootLoaderOwner* owner = nullptr;
    int connectCountdown = 0;   // the timer's alone, as is everything below
    bool stallReported = false;
    bool endReported = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootLoader)
};
