#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

/** Request codes: the first byte of every request payload and of its answer. */
enum class BootCommand : uint8_t
{
    identify = 1,
    erase = 2,
    writeRecords = 3,
    readChecksum = 4,
    startApplication = 5
};

/** How a finished update was checked before the unit was started. */
enum class UpdateCheck
{
    verified,     // the unit's CRC of its flash matched a figure that holds for it
    unverified,   // the unit never answered the check (a bootloader without it)
    enciphered    // the unit answered a CRC that no figure here accounts for: it deciphered
                  // the image as it wrote it, and nothing here knows what that leaves
};

/** What the unit's answer to the check means. */
enum class Verdict
{
    matches,    // it equals a figure that holds for the unit: a proof
    differs,    // the unit has a figure, and the answer is neither: refused
    noFigure    // it is not the image's own CRC, and the unit has no figure: no proof either way
};

/** Why a run could not start an update. */
struct ConnectionFailure
{
    enum class Reason
    {
        noUnit,            // no unit in update mode was found
        notOpenable,       // a unit was found, but this user may not open it
        inUse,             // another copy of the application holds the unit
        unsupportedModel,  // the unit answered a model pair this version cannot update
        noHidapi           // the HID library could not start: no unit can be looked for
    };

    Reason reason = Reason::noUnit;
    uint8_t model = 0;     // the pair the unit answered, for unsupportedModel
    uint8_t variant = 0;
};

/** One thing that happened in a run, in the order it happened: what its owner is told, and
    what only the run's record keeps. Every run ends with exactly one ending (isEnding()). */
struct RunEvent
{
    enum class Kind
    {
        // For the owner, as the run goes.
        status,              // line: the new status line
        identified,          // model, variant: a supported unit; version: the firmware it is given
        progress,            // share: lines sent and acknowledged, 0 to 1
        stalled,             // a request went unanswered after all its attempts; a late answer resumes
        resumed,             // a late answer let the run go on

        // For the record only.
        requestWritten,      // exchange: command, attempt of attempts, number = bytes, flag = the write failed,
                             // heldBack = the bus held it back until the write gave up: not an attempt
        answerReceived,      // exchange: code, number = bytes, flag = taken (it answered a request in flight)
        timedOut,            // exchange: command, attempt of attempts, number = time-out in ms, flag = the last
        barrierSent,         // exchange: command = the repeated one, attempt = its writes, held = what waits
        checksumCompared,    // comparison
        note,                // label, line: a line of the driver's own (the unit chosen, the sleep lock, ...)

        // Endings: exactly one per run, last.
        finished,            // check: the start request has been written
        startNotWritten,     // check: the flash was written, but the start request could not be
        verificationFailed,  // the flash does not match; the unit was not started
        connectionFailed,    // failure: no unit, not openable, in use, a model not supported, or no HID library
        imageRefused,        // line: the image cannot be sent (which image, which line); nothing was erased
        modelAnswered,       // model, variant: an identify-only run has its answer
        stopped,             // the owner stopped the run; flashTouched: the erase had gone out
        unitGone             // the unit was disconnected; flashTouched: the erase had gone out
    };

    struct Exchange
    {
        uint8_t code = 0;
        int attempt = 0;
        int attempts = 0;
        unsigned number = 0;
        bool flag = false;
        bool heldBack = false;
        BootCommand held = BootCommand::writeRecords;
    };

    struct Comparison
    {
        uint16_t imageCrc = 0;
        std::optional<uint16_t> deviceCrc;
        uint16_t crc = 0;
        Verdict verdict = Verdict::matches;
    };

    Kind kind = Kind::status;
    juce::String line;
    const char* label = "";
    double share = 0.0;
    uint8_t model = 0;
    uint8_t variant = 0;
    juce::String version;
    UpdateCheck check = UpdateCheck::unverified;
    ConnectionFailure failure;
    bool flashTouched = false;   // stopped, unitGone: the erase had gone out
    bool wasStalled = false;     // stopped: the run was waiting past all its attempts
    bool stoppedByUser = false;  // stopped: the user's stop, not the owner letting the run go
    Exchange exchange;
    Comparison comparison;

    /** True for the run's one ending. */
    bool isEnding() const noexcept { return kind >= Kind::finished; }

    /** True for what the owner is told; the rest is for the record only. */
    bool isForOwner() const noexcept { return kind < Kind::requestWritten || isEnding(); }

    //==============================================================================
    static RunEvent of (Kind kind)
    {
        RunEvent event;
        event.kind = kind;
        return event;
    }

    static RunEvent statusLine (const juce::String& line)
    {
        auto event = of (Kind::status);
        event.line = line;
        return event;
    }

    static RunEvent noted (const char* label, const juce::String& line)
    {
        auto event = of (Kind::note);
        event.label = label;
        event.line = line;
        return event;
    }

    static RunEvent failed (ConnectionFailure failure)
    {
        auto event = of (Kind::connectionFailed);
        event.failure = failure;
        return event;
    }
};

/** Hears a run's events as they happen, on the thread that drives the run. */
class RunEventSink
{
public:
    virtual ~RunEventSink() = default;

    /** One event; the last a run sends is its ending. */
    virtual void handleEvent (const RunEvent& event) = 0;
};
