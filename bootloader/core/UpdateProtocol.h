#pragma once

#include "bootloader/core/FlashSpan.h"
#include "bootloader/core/FrameCodec.h"
#include "bootloader/core/HexFile.h"
#include "bootloader/core/RunEvent.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

/** The firmware image written to each model, as Intel HEX text. */
struct FirmwareImages
{
    struct Image
    {
        const char* text = nullptr;
        size_t size = 0;
        /** The CRC a unit answers over the image's span once this image is written right:
            the device's own figure, computed by whoever holds the plaintext of an enciphered
            image. None: only the CRC of the image's own bytes is known, which a unit that
            deciphers what it writes never answers. */
        std::optional<uint16_t> deviceCrc;
    };

    Image ostrel;
    Image tarvik;

    /** The images compiled into the application. Defined by the library that holds them
        (the connection's), so the pure core links without them. */
    static FirmwareImages embedded();
};

/** What keeps a run from calling a wrong flash up to date. Both are always on in the
    product; tests turn one off to show that the other catches the same fault alone. */
struct Safeguards
{
    /** After a request that went out more than once, an identify request is answered before
        the run takes any further answer: the unit answers in order, so every late repeat
        comes before it. */
    bool resynchronise = true;

    /** The unit's CRC of the flash it holds is compared with the image's before it is started. */
    bool verify = true;
};

/** One update run as a pure state machine: what the unit answered and the time go in; the
    frames to write, the next deadline and the events for the owner come out. It has no
    thread, no clock and no device of its own, so a test can drive it through any order of
    faults on a virtual clock, and the worker that drives it for real does only I/O.

    A driver's loop: write what pollTransmit() gives and tell transmitted() how the write
    went; read one report (waiting at most passWaitMs()) and hand it to receive() together
    with the time, which also handles any time-out that has passed; take the events. */
class UpdateProtocol final
{
public:
    enum class Phase
    {
        searching,     // the unit is not open yet
        identifying,   // the identify request is out: which model is it?
        erasing,
        programming,
        verifying,     // the read-CRC request, or the identify request that follows it unanswered
        starting,      // the start request waits to be written
        finished,      // the start request has been written: the end
        refused,       // the model is not supported, or the flash does not match: the end
        stalled,       // a request went unanswered after all its attempts; a late answer resumes
        unstarted,     // the start request could not be written: the end
        closed         // the user stopped the run: the end
    };

    /** What the run tells its driver, in the order it happened. */
    using Event = RunEvent;
    using Verdict = ::Verdict;

    /** The bytes of one output report's worth of request, report ID first. */
    struct Transmit
    {
        const uint8_t* bytes = nullptr;
        uint16_t length = 0;
    };

    /** An Intel HEX address record as the unit takes it: count, offset, type, base, checksum. */
    using AddressRecord = std::array<uint8_t, 7>;

    struct RequestTiming
    {
        uint16_t attempts;
        uint16_t timeoutMs;
    };

    static constexpr RequestTiming identifyTiming { 30, 200 };
    static constexpr RequestTiming eraseTiming { 3, 5000 };
    static constexpr RequestTiming programTiming { 3, 5000 };
    static constexpr RequestTiming startTiming { 1, 10 };   // written once, never answered
    // A unit computes the CRC of a few hundred KiB in well under a second.
    static constexpr RequestTiming checksumTiming { 3, 2000 };

    /** The longest a driver's read waits for a report. The read returns the moment one
        arrives, so this bounds only how soon a time-out or the user's stop is seen: well
        within what a person notices. While the unit erases (seconds) it waits longer, for
        fewer wake-ups. */
    static constexpr uint32_t passWaitMs = 10;
    static constexpr uint32_t erasePassWaitMs = 40;
    /** A stalled run awaits nothing but a late answer, which a read returns the moment it
        comes: a long wait spares the computer a wake-up every pass, and a stop waits this
        long at most. */
    static constexpr uint32_t stalledPassWaitMs = 250;

    static constexpr const char* noResponseLine = "There was no response from device";
    static constexpr const char* verificationFailedLine = "Verification failed: the firmware on the unit does not match";
    static constexpr const char* unverifiedLine = "The update could not be verified: the unit did not answer the check.";
    static constexpr const char* uncheckedLine = "The new firmware reached the unit in full; the unit stores it in a form this computer cannot check.";
    static constexpr const char* startNotWrittenLine = "The unit may not have taken the request to start its new firmware";

    UpdateProtocol (FirmwareImages images, Safeguards safeguards, bool identifyOnly = false);

    //==============================================================================
    /** The unit is open: asks which model it is. */
    void unitOpened (uint32_t nowMs);

    /** One read: count bytes of report (0: nothing came, below 0: the read failed), at nowMs
        on a millisecond clock that wraps at 2^32. A completed answer is acted on first; then
        a request whose time-out has passed by nowMs is written again or given up. */
    void receive (const uint8_t* report, int count, uint32_t nowMs);

    /** The frame to write now, or none (length 0). It stays the same until transmitted(). */
    Transmit pollTransmit() const noexcept;

    /** The frame from pollTransmit() was written (written true) or the write failed, at nowMs. */
    void transmitted (bool written, uint32_t nowMs);

    /** The user stopped the run (closed the window, stopped the command). Nothing is written
        and nothing is heard from then on. */
    void stop();

    /** Takes the events that happened since the last call, oldest first. */
    std::vector<Event> takeEvents();

    //==============================================================================
    Phase getPhase() const noexcept { return phase; }

    /** True once the run can change no more: finished, refused, unstarted or closed. */
    bool hasEnded() const noexcept;

    /** True from the moment the erase request has been written (or its write tried) until
        the run ends, however it ends: the unit's flash is incomplete, and a computer that
        slept now would leave it so. A stalled run stays at stake: a late answer may resume it. */
    bool isFlashAtStake() const noexcept { return eraseWritten && ! hasEnded(); }

    /** True while a request's answer is awaited and may still come. */
    bool isAwaitingAnswer() const noexcept { return inFlight.active; }

    /** When the request in flight is written again or given up, if it ever is. */
    bool getDeadline (uint32_t& deadlineMs) const noexcept;

    /** How long the driver's next read may wait, in milliseconds. */
    uint32_t readWaitMs() const noexcept;

private:
    //==============================================================================
    /** One request: its frame, and where its attempts stand. */
    struct Request
    {
        bool active = false;        // built and not yet answered, given up or replaced
        BootCommand command = BootCommand::identify;
        TxFrame frame {};
        uint16_t length = 0;
        uint16_t attempts = 0;      // given
        uint16_t attemptsLeft = 0;  // not yet written
        uint16_t timeoutMs = 0;
        bool due = false;           // an attempt waits to be written
        bool awaited = false;       // written at least once: an answer of its code answers it
        uint32_t deadlineMs = 0;    // when the attempt written last has gone unanswered
        bool givenUp = false;       // every attempt went unanswered; only a late answer helps

        /** Attempts written so far: above 1, a late repeat of its answer may still come. */
        int writes() const noexcept { return attempts - attemptsLeft; }
    };

    /** What the run awaits an answer to: one value, read top to bottom. */
    enum class Awaiting
    {
        nothing,      // no request out: before the unit opens, the start request, after the end
        model,        // the first identify request: which model is it?
        erase,
        program,
        barrier,      // an identify request: every late repeat of the request before it comes first
        check,        // the read-CRC request
        checkProbe    // an identify request after the check went unanswered: is its answer late or missing?
    };

    /** What a whole answer means to the run, by what it awaits and the answer's code. */
    enum class Meaning
    {
        answer,        // the awaited request's own answer
        lateCheck,     // the check's late answer, come before the probe's
        staleRepeat,   // a late repeat of an identify answer already taken
        stray          // answers nothing in flight: changes nothing
    };

    Meaning meaningOf (uint8_t answerCode) const noexcept;
    void onAnswer();
    void onIdentifyAnswer (bool hasPair, uint8_t model, uint8_t variant);
    void onEraseAnswer();
    void onProgramAnswer();
    void onChecksumAnswer (uint8_t low, uint8_t high);
    void onTimeout (uint32_t nowMs);
    void onNoAnswer();

    /** The run's next request, behind a barrier when the one just answered (still in inFlight)
        went out more than once: the barrier is decided before the request is built. */
    void ask (Awaiting next);
    void programmingEnded();
    void startApplication (UpdateCheck check);
    /** The start request's write, the run's last act: finished, or unstarted. */
    void startWritten (bool written);
    void refuse();
    /** The run stops where it is, with line as its status line (null: the line set already). */
    void stall (const char* line);
    void resume();

    /** Builds a request and hands it to the driver; false when none could be built. */
    bool send (BootCommand command, RequestTiming timing);
    uint16_t buildProgramPayload();
    uint16_t buildChecksumPayload();
    /** Lines of the image sent, not counting one read and held for the next request. */
    uint32_t linesSent() const noexcept;
    void prepareImage();
    bool answerHasPair() const noexcept;

    void setStatus (const juce::String& line);
    void showChecksum (uint8_t low, uint8_t high);
    void emit (Event event);

    //==============================================================================
    const FirmwareImages images;
    const Safeguards safeguards;
    const bool identifyOnly;

    Phase phase = Phase::searching;
    Phase phaseBeforeStall = Phase::searching;
    Request inFlight;
    Awaiting awaiting = Awaiting::nothing;
    int staleIdentifyAnswers = 0;   // late repeats of an answered identify request that may still come
    Awaiting afterBarrier = Awaiting::nothing;   // what the barrier's answer lets the run ask next
    UpdateCheck startCheck = UpdateCheck::unverified;
    bool eraseWritten = false;

    FrameAssembler receiver;
    TxPayload payload {};
    HexFile hexFile;
    FlashSpan expectedSpan;
    const FirmwareImages::Image* imageToOpen = nullptr;   // chosen by the identify answer, read once the erase is out
    std::optional<uint16_t> deviceCrc;                    // the open image's device figure
    bool rewindOnProgram = true;
    bool imageFault = false;   // the image cannot be sent on: the run stops where it is
    AddressRecord heldRecord {};   // an address record read behind a data record: it leads the next request
    uint16_t heldLength = 0;

    std::vector<Event> events;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateProtocol)
};
