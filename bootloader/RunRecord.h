#pragma once

#include "bootloader/core/RunEvent.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** Where a connection keeps the record of its run. */
struct RecordPlace
{
    /** A folder holding one file per run: the newest RunRecord::runsKept of runs that opened
        their unit stay, and the newest RunRecord::unopenedRunsKept of runs that did not. */
    juce::File folder;
    /** This one file instead, replaced by the run's record (the command line's --log). */
    juce::File file;
    /** Called on the writer's thread before it opens the file and before each batch it writes:
        a test's stand-in for a disk that hangs, or a failing one (false: the write fails).
        None: the disk itself. */
    std::function<bool()> beforeWrite;

    /** While lines come, the writer takes them this often: the run never wakes it, which
        would cost a system call a line. A kill loses what came since the last batch; the
        ending never waits for one. */
    static constexpr std::chrono::milliseconds defaultBatchInterval { 50 };
    /** A test stretches it, to tell a line written at once from one that waited for a batch. */
    std::chrono::milliseconds batchInterval = defaultBatchInterval;

    /** The user's state folder: $XDG_STATE_HOME/quelbrin, else ~/.local/state/quelbrin;
        %LOCALAPPDATA%\Quelbrin\logs on Windows. An absolute path in QUELBRIN_RECORD_FILE
        names one file instead. */
    static RecordPlace userStateFolder();

    static constexpr const char* chosenFileVariable = "QUELBRIN_RECORD_FILE";

    /** No record at all. */
    static RecordPlace none() { return {}; }
};

/** The record of one run, for support: a plain-text file that says what was asked of the unit,
    what it answered, when, and how the run ended. It names the version, the system and the
    unit, never the user.

    Lines are taken from any thread and written by a thread of the record's own every 50 ms
    while they come, and at once for the run's ending, so that a disk that blocks or is full
    never holds up the run. Only a regular file is written, opened without blocking: a pipe,
    a device or a folder is refused. A record that cannot be written is given up quietly.
    Each line starts with the milliseconds since the record began, on the connection's clock.

    In a folder, the file is made once the search for the unit has ended, and named by
    whether the unit was opened: runs that found none never push out the record of one that did.
    Its first line is its number in the folder's run order, by which the oldest go: the
    names sort by the clock's time, and a clock can be set back. */
class RunRecord final
{
public:
    /** Records in a folder of runs that opened their unit: the newest this many stay, older
        ones go as a new one is made. */
    static constexpr int runsKept = 20;
    /** The same for runs that never opened a unit (none found, in use, not openable). */
    static constexpr int unopenedRunsKept = 5;
    /** How long the record's end waits for its writer before leaving it to finish alone. */
    static constexpr int teardownWaitMs = 500;

    /** Starts the record (its file is opened on its own thread); nowMs is the connection's
        millisecond clock, read wherever a line is taken. */
    RunRecord (RecordPlace place, std::function<uint32_t()> nowMs);

    /** Has the lines left written and the file closed, waiting at most teardownWaitMs: a
        writer held up by its file finishes on its own, and never holds up the caller. */
    ~RunRecord();

    /** This run's file; none when there is no record or it could not be written. In a folder
        its name depends on whether the unit was opened, so ask once the search has ended. Any thread. */
    juce::File getFile() const;

    /** This run's file once its writer has made it, waiting for that at most waitMs; none
        when it is not there by then (a disk that hangs), or cannot be written. Ask once the
        search has ended. Any thread but the writer's. */
    juce::File getFileOnceOpen (int waitMs) const;

    /** The name a record started at this time by this process has in a folder: it sorts by
        time, and says when the run never opened a unit. */
    static juce::String fileNameFor (juce::Time startedAt, int processId, bool unitOpened = true);

    /** Why a record could not be written to this file, in a few words ("it is a folder", ...);
        empty when it can. A link is judged by where it leads, a dangling one by its target's
        folder. Changes nothing on the disk. */
    static juce::String whyNotWritable (const juce::File& file);

    //==============================================================================
    /** The search for the unit is over: it was opened, or never will be. The first call
        counts; the file in a folder is made then (or when the record ends, without one). */
    void searchEnded (bool unitOpened);

    /** Whether the computer was kept awake during the run, in a few words ("held", "no
        system bus", "released", ...). */
    void noteInhibitor (const juce::String& state);

    /** The device figures the run was given, and where they came from ("the command
        line", ...): support can hold a unit's answer against them later. */
    void noteDeviceFigures (std::optional<uint16_t> ostrel, std::optional<uint16_t> tarvik, const juce::String& origin);

    /** An event of the run, as the run hands it on: each exchange, the model, status lines,
        stalls, the driver's own lines and the ending. Progress values are left out: the
        requests say as much. */
    void hear (const RunEvent& event);

private:
    void requestWritten (BootCommand command, int attempt, int attempts, uint16_t size, bool written);
    void answerReceived (uint8_t code, uint16_t size, bool taken);
    void timedOut (BootCommand command, int attempt, int attempts, uint16_t timeoutMs, bool givenUp);
    void barrierSent (BootCommand repeated, int writes, BootCommand held);
    void checksumCompared (const RunEvent::Comparison& comparison);

    //==============================================================================
    /** One line as it is taken: an exchange's figures, or a text. The writer formats it, so
        that the worker spends no time on words. */
    struct Entry
    {
        enum class Form : uint8_t
        {
            text,      // text holds the kind and the words
            request,   // code, attempt/attempts, number: bytes, flag: the write failed
            answer,    // code, number: bytes, flag: taken
            timeout,   // code, attempt/attempts, number: the time-out in ms, flag: the last attempt
            heldBack   // code, attempt/attempts, number: bytes
        };

        Form form = Form::text;
        uint32_t ms = 0;
        uint8_t code = 0;
        bool flag = false;
        int attempt = 0;
        int attempts = 0;
        unsigned number = 0;
        std::string text;
    };

    /** What the record and its writer share: the writer may outlive the record. */
    struct Shared;

    void add (const char* kind, const juce::String& text);
    void add (const char* kind, const char* text);
    /** urgent: the writer takes it at once, rather than in its next batch. */
    void take (Entry entry, bool urgent = false);
    void takeExchange (Entry::Form form, uint8_t code, int attempt, int attempts, unsigned number, bool flag);
    /** The line an entry stands for, its end included. */
    static std::string format (const Entry& entry);

    /** The writer's thread: opens the file when it may, writes the lines as they come, and
        ends once the record has gone and every line is written (or the file failed). */
    static void writeUntilClosed (std::shared_ptr<Shared> shared);

    //==============================================================================
    const std::function<uint32_t()> clock;
    const uint32_t startMs;
    std::shared_ptr<Shared> shared;   // null: no record

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RunRecord)
};
