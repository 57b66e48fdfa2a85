#pragma once

#include "bootloader/BootLoader.h"
#include "cli/Output.h"

#include <functional>
#include <string>

/** The reason's name in JSON events: "no-unit", "not-openable", "in-use", "unsupported-model". */
const char* reasonName (ConnectionFailure::Reason reason);

/** The owner of one connection run from the command line: hears what happens, says it, and
    ends with an exit status. Every call comes from the thread that ticks the connection. */
class UpdateSession final : public BootLoaderOwner
{
public:
    explicit UpdateSession (Output output);

    void connectionFailed (const ConnectionFailure& failure) override;
    void unitIdentified (uint8_t model, uint8_t variant) override;
    void updateFinished (UpdateCheck check) override;
    void verificationFailed() override;
    void startNotWritten (UpdateCheck check) override;
    void connectionStalled() override;
    void connectionResumed() override;
    void showStatusLine (const juce::String&) override {}
    void setProgress (double share) noexcept override;

    /** Where a failure's message finds the run's record: none, no record to name. */
    void nameRecordWith (std::function<juce::File()> recordFile);

    /** Says how far programming has come, if that changed since the last call. */
    void reportProgress();

    /** The run has ended, or stalled: the command line then gives up on it. */
    bool hasEnded() const noexcept { return ended || stalled; }

    /** Once the connection has said all it will (BootLoader::finish): a run given up on a
        stall ends as no response, even if a late answer carried it on meanwhile. */
    void settle();

    /** The user stopped the command, and the connection has said all it will (BootLoader::stop).
        An ending heard first stands; otherwise eraseSent says whether the unit's firmware was
        touched: ExitStatus::stopped if so, ExitStatus::interrupted if not. */
    void stopped (bool eraseSent);

    int exitStatus() const noexcept { return status; }

    /** The model's name for a supported pair, "" otherwise. */
    static std::string modelName (uint8_t model, uint8_t variant);

private:
    void fail (int exitStatus, const std::string& reason, const std::string& message);
    void endBar();
    /** The verified or unverified event: what was checked before the unit was (to be) started. */
    void reportCheck (UpdateCheck check) const;

    const Output output;
    std::function<juce::File()> recordFile;
    double progress = -1.0;   // indeterminate until the first program answer
    int shownPercent = -1;
    bool barDrawn = false;   // a bar line on standard error waits for its line end
    bool ended = false;
    bool stalled = false;   // the run waits on an answer past all its attempts
    int status = 0;
};
