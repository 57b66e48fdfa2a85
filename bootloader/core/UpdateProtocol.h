#pragma once

#include "bootloader/core/FlashSpan.h"
#include "bootloader/core/FrameCodec.h"
#include "bootloader/core/HexFile.h"
#include "bootloader/core/IntelHex.h"
#include "bootloader/core/RunEvent.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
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
        /** How the image is named to a person when it cannot be sent; empty: by its model. */
        const char* name = "";
        /** The firmware version the image holds, as its changelog numbers it ("1.91"); empty: unknown. */
        const char* version = "";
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

    Its state is one value, a phase that holds what it needs; a phase that waits for an
    answer holds its request. Every driver steps it with RunStep::take: write what
    pollTransmit() gives and tell transmitted() how the write went, or else read one report
    (waiting at most readWaitMs()) and hand it to receive() with the time, which also handles
    a time-out that has passed; then take the events. */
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
        closed,        // the user stopped the run: the end
        gone           // the unit was disconnected: the end
    };

    /** How one write of a request frame went, as the driver tells it. */
    enum class WriteOutcome
    {
        written,    // the unit took it
        heldBack,   // the bus held it back until the write gave up: the unit is busy, and
                    // nothing of it reached the unit (or not whole)
        failed,     // it failed otherwise: it may or may not have reached the unit
        unitGone    // the unit is no longer attached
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
    using AddressRecord = std::array<uint8_t, IntelHex::addressRecordSize>;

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

    /** After a write the bus held back, how long the answer of what the unit holds is waited
        for before the request is sent again, counting that write as lost; past it, a write
        held back again is lost as any failed one. A unit that refuses
        a report is busy with at most two requests: the one it carries out and one more taken
        while busy (Microchip's device code re-arms its endpoint before it acts). An erase is
        the longest; a PIC32's takes a few seconds, and 30 s is allowed for each of the two. */
    static constexpr uint32_t heldBackWaitMs = 2 * 30000;

    /** A read's count that says the unit is gone (a failed read is any other count below 0). */
    static constexpr int unitGoneCount = -2;

    static constexpr const char* noResponseLine = "There was no response from device";
    static constexpr const char* verificationFailedLine = "Verification failed: the firmware on the unit does not match";
    /** Posted from the last program answer until the check's verdict. */
    static constexpr const char* checkingLine = "Checking the new firmware on the unit...";
    static constexpr const char* unverifiedLine = "Every part of the new firmware was sent and acknowledged by the unit, in order. Its bootloader has no check to confirm it.";
    static constexpr const char* uncheckedLine = "Every part of the new firmware was sent and acknowledged by the unit, in order.";
    static constexpr const char* startNotWrittenLine = "The unit may not have taken the request to start its new firmware";

    UpdateProtocol (FirmwareImages images, Safeguards safeguards, bool identifyOnly = false);

    //==============================================================================
    /** The unit is open: asks which model it is. */
    void unitOpened (uint32_t nowMs);

    /** One read: count bytes of report (0: nothing came, unitGoneCount: the unit is gone, which
        ends the run; below 0 otherwise: the read failed), at nowMs on a millisecond clock that
        wraps at 2^32. A completed answer is acted on first; then a request whose time-out has
        passed by nowMs is written again or given up. */
    void receive (const uint8_t* report, int count, uint32_t nowMs);

    /** The frame to write now, or none (length 0). It stays the same until transmitted(). */
    Transmit pollTransmit() const noexcept;

    /** How the write of the frame from pollTransmit() went, at nowMs (when it was handed over). */
    void transmitted (WriteOutcome outcome, uint32_t nowMs);

    /** The user stopped the run (closed the window, stopped the command). Nothing is written
        and nothing is heard from then on. */
    void stop();

    /** Takes the events that happened since the last call, oldest first. */
    std::vector<Event> takeEvents();

    //==============================================================================
    /** "Ostrel" or "Tarvik" for a pair the run updates, else an empty string. */
    static const char* modelName (uint8_t model, uint8_t variant) noexcept;

    /** Where the run stands, as one word: read from the state, never kept beside it. */
    Phase getPhase() const noexcept;

    /** True once the run can change no more: finished, refused, unstarted, closed or gone. */
    bool hasEnded() const noexcept;

    /** True from the moment the erase request has been written (or its write tried) until
        the run ends, however it ends: the unit's flash is incomplete, and a computer that
        slept now would leave it so. A stalled run stays at stake: a late answer may resume it. */
    bool isFlashAtStake() const noexcept { return eraseWritten && ! hasEnded(); }

    /** True while a request's answer is awaited and may still come. */
    bool isAwaitingAnswer() const noexcept;

    /** When the request in flight is written again or given up, if it ever is. */
    bool getDeadline (uint32_t& deadlineMs) const noexcept;

    /** How long the driver's next read may wait, in milliseconds. */
    uint32_t readWaitMs() const noexcept;

private:
    //==============================================================================
    /** One request: its frame, and where its attempts stand. */
    struct Request
    {
        enum class Attempt
        {
            unwritten,   // its first attempt waits to be written
            awaited,     // written: an answer of its code answers it until deadlineMs
            due,         // the attempt written last went unanswered: the next waits to be written
            heldBack,    // the bus held the attempt back: what the unit holds is answered first, until deadlineMs
            givenUp      // every attempt went unanswered; only a late answer helps
        };

        BootCommand command = BootCommand::identify;
        TxFrame frame {};
        uint16_t length = 0;
        RequestTiming timing {};
        uint16_t attemptsLeft = 0;   // not yet written
        Attempt attempt = Attempt::unwritten;
        uint32_t deadlineMs = 0;
        std::optional<uint32_t> heldSinceMs;   // the first of its writes held back in a row, with no answer between
        bool heldTooLong = false;              // that row has outlasted the bound: held-back writes are lost ones

        /** The unit took a report or answered: it is no longer holding on. */
        void heldBackEnded() noexcept
        {
            heldSinceMs.reset();
            heldTooLong = false;
        }

        /** Attempts written so far: above 1, a late repeat of its answer may still come. */
        int writes() const noexcept { return timing.attempts - attemptsLeft; }
        bool isDue() const noexcept { return attempt == Attempt::unwritten || attempt == Attempt::due; }
        /** A held-back write reached nothing: only a written attempt can be answered. */
        bool hasGoneOut() const noexcept { return writes() > 0; }
        bool hasDeadline() const noexcept { return attempt == Attempt::awaited || attempt == Attempt::heldBack; }
    };

    /** What a request that was just answered leaves behind for the next one. */
    struct Answered
    {
        BootCommand command = BootCommand::identify;
        int writes = 0;
        RequestTiming timing {};
        bool givenUp = false;
    };

    /** A whole answer of the unit's: its code and the pair of bytes behind it, if it has one. */
    struct Answer
    {
        uint8_t code = 0;
        bool hasPair = false;
        uint8_t first = 0, second = 0;
        uint16_t size = 0;   // the body's bytes, its CRC included

        static Answer of (const FrameAssembler& receiver) noexcept;
    };

    /** What a barrier holds back until its answer comes. */
    enum class Held
    {
        firstRecords,   // the first program request after the erase: it starts at the image's first line
        records,
        check
    };

    /** Each phase holds what it needs, and a phase that waits for an answer holds its request. */
    struct Waiting { Request request; };
    struct Searching {};
    struct Identifying : Waiting {};
    struct Erasing : Waiting { const FirmwareImages::Image* image; };   // opened once the erase is out
    struct Programming : Waiting {};
    struct Barrier : Waiting { Held next; };   // every late repeat of the request before it comes first
    struct Verifying : Waiting {};             // the read-CRC request
    struct Probing : Waiting {};               // after the check went unanswered: is its answer late or missing?
    struct Starting : Waiting { UpdateCheck check; };
    struct Halted {};                          // the image cannot be sent on: only the user's stop ends it
    struct Ended { Phase how; };               // finished, refused, unstarted, closed or gone

    using State = std::variant<Searching, Identifying, Erasing, Programming, Barrier, Verifying, Probing, Starting, Halted, Ended>;

    /** What a whole answer means to the run, by its phase and the answer's code. */
    enum class Meaning
    {
        answer,        // the awaited request's own answer
        lateCheck,     // the check's late answer, come before the probe's
        staleRepeat,   // a late repeat of an identify answer already taken
        stray          // answers nothing in flight: changes nothing
    };

    /** The records of a program request built, or why there are none. */
    struct Records
    {
        enum class Outcome
        {
            built,
            imageSent,    // the whole image has gone out
            unreadable    // the image cannot be sent on; line says why
        };

        Outcome outcome = Outcome::built;
        uint16_t count = 0;   // payload bytes, the code included
        const char* line = nullptr;
    };

    Request* inFlight() noexcept;
    const Request* inFlight() const noexcept;

    Meaning meaningOf (const Answer& answer) const noexcept;
    void handleResponse (const Answer& answer);
    /** The request answered is done with: nothing more of it is sent. */
    Answered stopRetries();
    void onIdentifyAnswer (const Answer& answer);
    void onEraseAnswer (const Answered& erase);
    void onProgramAnswer (const Answered& program);
    void onChecksumAnswer (uint8_t low, uint8_t high);
    void handleTimeout (uint32_t nowMs);
    void handleNoResponse();
    /** The unit was disconnected: the run ends where it is. */
    void unitGone();

    /** Behind a barrier when the request just answered went out more than once. */
    void askRecords (bool first, const Answered& previous);
    void askCheck (const Answered& previous);
    bool barrierOwed (const Answered& previous) const noexcept;
    void sendBarrier (const Answered& previous, Held next);
    void release (Held next, const Answered& barrier);
    void programmingEnded (const Answered& previous);
    void startApplication (UpdateCheck check);
    /** The start request's write, the run's last act: finished, or unstarted. */
    void startWritten (bool written);
    /** A held-back attempt is sent again once the unit answered what it held. */
    void heldBackAnswered() noexcept;
    void refuse();
    /** The run stops where it is, with line as its status line. */
    void stall (const char* line);
    void halt (const char* line);

    /** Builds a request from the first payloadCount bytes of payload, its code first. Never
        sends anything itself: the request goes out once it is the phase's. */
    Request sendCommand (BootCommand command, RequestTiming timing, uint16_t payloadCount = 1);
    Records buildProgramPayload (bool rewind);
    uint16_t buildChecksumPayload();
    /** Lines of the image sent, not counting one read and held for the next request. */
    uint32_t linesSent() const noexcept;
    void prepareImage (const FirmwareImages::Image& image);
    /** The first record too long to share a request with the next, if any. */
    std::optional<IntelHex::Fault> recordThatCannotBePaired (const FirmwareImages::Image& image) const;
    /** The image cannot be sent: the run ends before anything is erased, naming it and the line. */
    void refuseImage (const FirmwareImages::Image& image, const char* byModel, const IntelHex::Fault& fault);

    void setStatus (const juce::String& line);
    void showChecksum (uint8_t low, uint8_t high);
    void emit (Event event);

    //==============================================================================
    const FirmwareImages images;
    const Safeguards safeguards;
    const bool identifyOnly;

    State state;
    int staleIdentifyAnswers = 0;   // late repeats of an answered identify request that may still come
    bool eraseWritten = false;

    FrameAssembler receiver;
    TxPayload payload {};

    // The image being sent, opened once the erase is out.
    HexFile hexFile;
    FlashSpan expectedSpan;
    std::optional<uint16_t> deviceCrc;   // the open image's device figure
    AddressRecord heldRecord {};         // an address record read behind a data record: it leads the next request
    uint16_t heldLength = 0;

    std::vector<Event> events;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateProtocol)
};
