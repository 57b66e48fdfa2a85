#pragma once

#include "bootloader/UpdateRun.h"
#include "cli/Output.h"

#include <functional>
#include <string>

/** The reason's name in JSON events: "no-unit", "not-openable", "in-use", "unsupported-model", "no-hid". */
const char* reasonName (ConnectionFailure::Reason reason);

/** Hears one update run from the command line, says what happens, and ends with an exit
    status. One call at a time: from the thread that runs the update, and the user's stop from
    the thread that takes it, while the run may still be held inside a call to the unit. */
class UpdateSession final : public RunEventSink
{
public:
    /** giveUp: lets the run go, as the command line does once the unit stopped answering. */
    UpdateSession (Output output, std::function<void()> giveUp);

    void handleEvent (const RunEvent& event) override;

    /** Where a failure's message finds the run's record: none, no record to name. */
    void nameRecordWith (std::function<juce::File()> recordFile);

    /** Says how far programming has come, if that changed since the last call. */
    void reportProgress();

    int exitStatus() const noexcept { return status; }

    /** The model's name for a supported pair, "" otherwise. */
    static std::string modelName (uint8_t model, uint8_t variant);

private:
    void unitIdentified (const RunEvent& identified);
    /** The check's own line: the one status line a person at the terminal is told. */
    void statusLine (const juce::String& line);
    void updateFinished (UpdateCheck check);
    void startNotWritten (UpdateCheck check);
    /** The run ended without reaching an end of its own: given up on a stall, or the user's stop. */
    void stopped (const RunEvent& ending);
    void unitGone (const RunEvent& ending);
    void fail (int exitStatus, const std::string& reason, const std::string& message);
    void endBar();
    /** The verified or unverified event: what was checked before the unit was (to be) started. */
    void reportCheck (UpdateCheck check) const;

    const Output output;
    const std::function<void()> giveUp;
    std::function<juce::File()> recordFile;
    double progress = -1.0;   // indeterminate until the first program answer
    int shownPercent = -1;
    bool barDrawn = false;   // a bar line on standard error waits for its line end
    bool ended = false;
    int status = 0;
};
