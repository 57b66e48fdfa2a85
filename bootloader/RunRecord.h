#pragma once

#include "bootloader/core/UpdateProtocol.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

/** Where a connection keeps the record of its run. */
struct RecordPlace
{
    /** A folder holding one file per run, of which the newest RunRecord::runsKept stay. */
    juce::File folder;
    /** This one file instead, replaced by the run's record (the command line's --log). */
    juce::File file;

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

    Lines are taken from any thread and written, flushed to the system, by a thread of the
    record's own every 50 ms while they come, so that a disk that blocks or is full never holds
    up the run; a crash loses at most the lines of its last 50 ms. A record that cannot be written is given up quietly.
    Each line starts with the milliseconds since the record began, on the connection's clock. */
class RunRecord final : public UpdateProtocol::Observer,
                        private juce::Thread
{
public:
    /** Records in a folder: the newest this many stay, older ones go as a new run starts. */
    static constexpr int runsKept = 20;

    /** Starts the record (its file is opened on its own thread); nowMs is the connection's
        millisecond clock, read wherever a line is taken. */
    RunRecord (RecordPlace place, std::function<uint32_t()> nowMs);

    /** Writes what is left and closes the file. */
    ~RunRecord() override;

    /** This run's file; none when there is no record or it could not be written. Any thread. */
    juce::File getFile() const;

    /** The name a record started at this time by this process has in a folder: it sorts by time. */
    static juce::String fileNameFor (juce::Time startedAt, int processId);

    //==============================================================================
    /** The unit the connection opens, by its path. */
    void unitChosen (const std::string& path);

    /** A line of the connection's own: how its search for the unit ended, or the user's stop. */
    void note (const juce::String& kind, const juce::String& text);

    /** Whether the computer was kept awake during the run, in a few words ("held", "no
        system bus", "released", ...). */
    void noteInhibitor (const juce::String& state);

    /** An event of the protocol, as the connection hands it on: the model, status lines,
        stalls and the ending. Progress values are left out: the requests say as much. */
    void event (const UpdateProtocol::Event& event);

    //==============================================================================
    void requestWritten (BootCommand command, int attempt, int attempts, uint16_t size, bool written) override;
    void answerReceived (uint8_t code, uint16_t size, bool taken) override;
    void timedOut (BootCommand command, int attempt, int attempts, uint16_t timeoutMs, bool givenUp) override;
    void barrierSent (BootCommand repeated, int writes, BootCommand held) override;
    void checksumCompared (uint16_t imageCrc, std::optional<uint16_t> deviceCrc, bool answered, uint16_t crc,
                           UpdateProtocol::Verdict verdict) override;

private:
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
            timeout    // code, attempt/attempts, number: the time-out in ms, flag: the last attempt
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

    void add (const char* kind, const juce::String& text);
    void add (const char* kind, const char* text);
    void take (Entry entry);
    void takeExchange (Entry::Form form, uint8_t code, int attempt, int attempts, unsigned number, bool flag);
    /** The line an entry stands for, its end included. */
    static std::string format (const Entry& entry);

    void run() override;
    /** Opens the file (making its folder, removing old records); false when it cannot be. */
    bool open();
    void removeOldRecords() const;
    /** Writes the entries' lines; false once a write failed. */
    bool write (const std::vector<Entry>& entries);

    //==============================================================================
    const RecordPlace place;
    const std::function<uint32_t()> clock;
    const bool enabled;
    const uint32_t startMs;
    const juce::File file;

    std::mutex pendingLock;
    std::vector<Entry> pending;   // taken lines waiting for the writer, under pendingLock
    std::atomic<bool> failed { false };
    std::atomic<bool> writerIdle { false };   // the writer waits to be woken, not for its next batch
    std::FILE* stream = nullptr;              // the writer's alone

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RunRecord)
};
