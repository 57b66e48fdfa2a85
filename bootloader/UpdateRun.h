#pragma once

#include "bootloader/RunRecord.h"
#include "bootloader/RunSettings.h"
#include "bootloader/UnitSearch.h"
#include "bootloader/WakeKeeper.h"
#include "bootloader/core/RunStep.h"
#include "bootloader/core/UpdateProtocol.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <thread>

struct hid_device_;

/** One update run against one unit, on the caller's thread: finds, locks and opens the unit,
    drives the update's engine (UpdateProtocol) over hidapi to its end, and closes the unit.
    It owns what a run holds: the unit's lock and handle, the locks that keep the computer
    awake while the flash is written or awaited, the run's record and the engine.

    Every event goes first to the record, then to the caller's sink, one at a time, on the
    run's thread; the last is the run's one ending, and a stop asked from another thread is
    that ending on the asking thread. Only the stop, the search's outcome and a few flags are
    read from other threads. The command line calls run() on its own thread; the window's
    BootLoader calls it on a worker. */
class UpdateRun final : private UnitPort
{
public:
    /** Who asked the run to stop, for its record. */
    enum class StopCause
    {
        none,
        user,    // the user stopped the command: the unit stays in update mode, to be updated again
        owner    // the owner let the run go (the window closed, a stall given up on)
    };

    explicit UpdateRun (ConnectionSettings settings);

    /** Waits for the record's writer at most RunRecord::teardownWaitMs. */
    ~UpdateRun() override;

    /** The whole run, blocking: returns once it has ended or was stopped, with the unit
        closed. sink hears every event, the ending last; a run whose search the owner gave up
        (giveUpSearch()) sends no ending of its own. Call once. */
    void run (RunEventSink& sink);

    /** Ends the run where it is: nothing more is written to the unit. Asked from another
        thread, the stop is the run's ending at once, to the record and to the sink on the
        calling thread, even while the run's thread is held inside hidapi (a write the bus holds
        back, a slow open); that thread comes out of the call and closes the unit on its own.
        Asked on the run's thread (from the sink), it ends the run after the step under way.
        An ending reached before the stop stands, and so does the first cause asked for. */
    void requestStop (StopCause cause);

    /** Adds a line of the owner's own to the run's record (the output's reader went away,
        say), where the run has got to. label is the line's first word, and must outlive the
        run (a literal). Any thread. */
    void note (const char* label, const juce::String& text);

    /** The owner's deadline for the search: true when it came before the unit was open (or
        the search failed), and the owner says "no unit"; false when the search had settled
        already. Any thread. */
    bool giveUpSearch();

    /** True once the run has its turn at hidapi (HidapiTurn) and looks for the unit. Any thread. */
    bool hasBegun() const noexcept { return begun.load(); }

    /** How the search for the unit ended, or searching. Any thread. */
    UnitSearch getUnitSearch() const noexcept { return search.get(); }

    /** True once the erase request has gone out (or its write was tried): from then on the
        unit's firmware is incomplete until a run finishes. Any thread. */
    bool wasEraseSent() const noexcept { return eraseSent.load(); }

    /** True once the run has made its last call into hidapi: nobody else may call it before
        (hidapi is not made for two callers at once). A stalled run keeps the unit open for a
        late answer until it is stopped. Any thread. */
    bool hasLeftHidapi() const noexcept { return leftHidapi.load(); }

    /** The file that holds this run's record; none when there is none or it could not be
        written. Any thread. */
    juce::File getRecordFile() const { return record.getFile(); }

    /** The same, once the record's writer has made the file, waiting for that at most waitMs:
        a message that names it never names a file a hung disk left empty. Any thread. */
    juce::File getRecordFileOnceOpen (int waitMs) const { return record.getFileOnceOpen (waitMs); }

    /** An output report carries 64 bytes after its report ID. */
    static constexpr size_t reportLength = 64;

private:
    //==============================================================================
    /** Lists, locks and opens the unit, drives the run, and closes the unit: every call
        into hidapi. */
    void openAndDrive();
    /** The unit is open: drives the engine until the run has ended or is stopped. */
    void drive (hid_device_* device);
    /** The search failed (or came too late): says so, unless the owner's deadline came first. */
    void searchFailed (UnitSearch outcome);
    /** Hands the engine's new events to the record, then to the sink. */
    void passOnEvents();
    /** To the record, then the sink, unless the run's ending has gone out already: nothing
        follows it. Any thread, one at a time. */
    void emit (const RunEvent& event);
    /** The stop's ending, unless the run has one already; a search under way ends with it,
        and a unit it opens late is closed unused. */
    void endByStop();
    bool stopRequested() const noexcept { return stopCause.load() != StopCause::none; }

    /** False once the run's ending has gone out; marks the erase as sent before its write. */
    bool mayWrite();

    uint32_t nowMs() override;
    WriteOutcome write (const uint8_t* bytes, uint16_t length) override;
    int read (uint8_t* buffer, size_t capacity, uint32_t waitMs) override;
    /** One hid_write of a report, told as the system told it. */
    WriteOutcome writeReport (const uint8_t* report, size_t length);
    /** After a failed call: whether the unit has gone, by the error it left or its node. */
    bool unitHasGone (int error) const;
    /** Whether hidapi says it stopped waiting for the last write and left it queued. */
    bool wasWriteLeftQueued() const;

    //==============================================================================
    const ConnectionSettings settings;
    RunRecord record;
    UpdateProtocol protocol;          // the run's thread's alone
    WakeKeeper wakeKeeper;            // the run's thread's alone
    SearchRace search;
    juce::CriticalSection sinkLock;   // one event at a time, from the run's thread or a stop's
    RunEventSink* sink = nullptr;     // set during run(), under sinkLock
    std::thread::id runThread;        // under sinkLock
    bool endingSent = false;          // under sinkLock
    bool stalledNow = false;          // under sinkLock: as the events told it
    hid_device_* device = nullptr;    // the run's thread's, while the unit is open
    std::string devicePath;           // the run's thread's: where the open unit was found
    juce::WaitableEvent stopSignal;   // cuts a wait short
    std::atomic<StopCause> stopCause { StopCause::none };
    std::atomic<bool> eraseSent { false };
    std::atomic<bool> leftHidapi { false };
    std::atomic<bool> begun { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateRun)
};
