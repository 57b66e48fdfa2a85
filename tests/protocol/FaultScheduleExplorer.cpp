#include "bootloader/core/RunStep.h"
#include "bootloader/core/UpdateProtocol.h"
#include "tests/support/InTestUnit.h"
#include "tests/support/IntelHex.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

/*  Every order of faults, tried: the update's protocol against a unit that behaves as a real
    bootloader does (requests carried out strictly in order, one at a time; every whole
    request answered but the start request, in a whole 64-byte report with what is left of
    earlier answers behind it; the CRC read at the virtual address it is given; flash as NOR),
    on a virtual clock, with no thread and no sleep. A fault is placed on one of the host's
    writes; the explorer tries every fault at every write a run makes, then every second fault
    at every later write of the run the first one gave (after RETRY too), and so on: every
    distinct schedule of up to three faults, on a good unit, on one with a bit that will not
    program and on one whose bootloader has no check.

    After each schedule it checks what the product promises, judged from the unit's side as
    well as from the host's:
    - honest:    up to date with a verified check only with the unit's flash equal to the
                 image; up to date unverified only when the read-CRC request went out with
                 all its attempts, the unit had produced no answer to it (none read, none on
                 its way) when it was sent the start request, an identify request sent after
                 it had been answered, and everything the host wrote was right (only the
                 unit's own bad bit may then remain);
    - started:   the start request written if and only if the end is reported as finished
                 (or its failed write as such), and never after "Verification failed";
    - ends:      every run comes to rest in an ending or with RETRY offered, within a bound
                 of virtual time; a unit that is gone ends the run at the write or read that
                 finds it so ("disconnected", never "no response"), and only such a unit;
    - recovers:  a schedule whose faults the attempts absorb ends up to date, verified,
                 with the flash right;
    - quiet:     no event and no write after the end;
    - stalls:    "There was no response from device" only for the request written last, once
                 all its attempts have been written and the last one's time-out (the
                 protocol's, as the unit counts it) has passed, and not in a step that read
                 the unit's answer to it. */
namespace
{
    using namespace intest;
    using Event = UpdateProtocol::Event;

    //==============================================================================
    enum class FaultKind
    {
        loseRequest,      // the request never reaches the unit
        loseAnswer,       // the unit carries it out, its answer is lost
        lateBefore,       // the answer comes 1 ms before the request's time-out
        lateAt,           // exactly at it
        lateOnePass,      // one pass of the driver after it
        lateTwoPasses,
        lateAfterNext,    // after the next attempt's time-out too
        cutShort,         // the answer is cut short to its code alone
        strayZero,        // an answer of code 0 arrives while the request waits to be written
        readFails,        // the next read fails, the unit still attached
        tookButFailed,    // the unit takes the request, yet the host's write reports a failure
        heldBack,         // the bus holds the write back until it gives up: nothing reaches the unit
        unplug,           // the unit is gone for good, from this write on: it fails as gone
        close             // the user closes the window (stops the command) instead of this write
    };

    const FaultKind allKinds[] = { FaultKind::loseRequest, FaultKind::loseAnswer, FaultKind::lateBefore,
                                   FaultKind::lateAt, FaultKind::lateOnePass, FaultKind::lateTwoPasses,
                                   FaultKind::lateAfterNext, FaultKind::cutShort, FaultKind::strayZero,
                                   FaultKind::readFails, FaultKind::tookButFailed, FaultKind::heldBack,
                                   FaultKind::unplug, FaultKind::close };

    const char* kindName (FaultKind kind)
    {
        switch (kind)
        {
            case FaultKind::loseRequest: return "lose-request";
            case FaultKind::loseAnswer: return "lose-answer";
            case FaultKind::lateBefore: return "late-1ms-before-time-out";
            case FaultKind::lateAt: return "late-at-time-out";
            case FaultKind::lateOnePass: return "late-one-pass-after";
            case FaultKind::lateTwoPasses: return "late-two-passes-after";
            case FaultKind::lateAfterNext: return "late-after-next-time-out";
            case FaultKind::cutShort: return "cut-short";
            case FaultKind::strayZero: return "stray-code-0";
            case FaultKind::readFails: return "read-fails";
            case FaultKind::tookButFailed: return "taken-but-write-fails";
            case FaultKind::heldBack: return "held-back";
            case FaultKind::unplug: return "unplug";
            case FaultKind::close: return "close";
        }

        return "?";
    }

    /** Faults that leave nothing after them to place another fault on. */
    bool isFinal (FaultKind kind) { return kind == FaultKind::unplug || kind == FaultKind::close; }

    /** A fault the request's remaining attempts can make up for, if it is not one too many. */
    bool costsAnAttempt (FaultKind kind)
    {
        // A held-back write is sent again once the unit answers; with nothing to answer, it
        // counts as lost after its bound.
        return kind == FaultKind::loseRequest || kind == FaultKind::heldBack || kind == FaultKind::loseAnswer || kind == FaultKind::lateBefore
               || kind == FaultKind::lateAt || kind == FaultKind::lateOnePass || kind == FaultKind::lateTwoPasses
               || kind == FaultKind::lateAfterNext;
    }

    /** A fault that costs the run nothing: its answer still comes in time. */
    bool costsNothing (FaultKind kind)
    {
        return kind == FaultKind::strayZero || kind == FaultKind::readFails || kind == FaultKind::tookButFailed;
    }

    struct Fault
    {
        int write;   // the host's write it strikes, counted from 1 over every run of the schedule
        FaultKind kind;
    };

    enum class UnitKind
    {
        good,                 // stores records as sent, as the bootloader's generic device code does
        stuckBit,             // a bit of the flash that will not program
        noCheck,              // a bootloader without the read-CRC request
        deciphering,          // deciphers what it writes, as a real unit does: its CRC is not the image's
        decipheringStuckBit
    };

    const UnitKind allUnits[] = { UnitKind::good, UnitKind::stuckBit, UnitKind::noCheck, UnitKind::deciphering,
                                  UnitKind::decipheringStuckBit };

    bool deciphers (UnitKind unit) { return unit == UnitKind::deciphering || unit == UnitKind::decipheringStuckBit; }
    bool hasStuckBit (UnitKind unit) { return unit == UnitKind::stuckBit || unit == UnitKind::decipheringStuckBit; }

    const char* unitName (UnitKind unit)
    {
        switch (unit)
        {
            case UnitKind::good: return "good unit";
            case UnitKind::stuckBit: return "unit with a bit that will not program";
            case UnitKind::noCheck: return "unit without the check";
            case UnitKind::deciphering: return "unit that deciphers";
            case UnitKind::decipheringStuckBit: return "unit that deciphers, with a bit that will not program";
        }

        return "?";
    }

    /** What the host knows of what a right write leaves on the unit. */
    enum class Figure
    {
        none,     // only the CRC of the image's own bytes, as the embedded images
        device    // the maker's figure for this kind of unit
    };

    struct Schedule
    {
        std::vector<Fault> faults;
        UnitKind unit = UnitKind::good;
        Figure figure = Figure::none;
        bool pressRetry = false;   // RETRY is pressed whenever it is offered (twice at most)
        /** Besides the faults: the first answer to every program request around a change of
            base (one that carries an address record, or a data record alone) is lost, so that
            the unit carries each out twice. */
        bool repeatAroundBaseChanges = false;

        std::string describe() const
        {
            std::ostringstream text;
            text << unitName (unit) << (figure == Figure::device ? ", device figure given" : "")
                 << (pressRetry ? ", RETRY pressed" : "") << ":";

            for (const auto& fault : faults)
                text << " " << kindName (fault.kind) << "@" << fault.write;

            if (faults.empty())
                text << " no fault";

            return text.str();
        }

        const Fault* at (int write) const
        {
            for (const auto& fault : faults)
                if (fault.write == write)
                    return &fault;

            return nullptr;
        }
    };

    /** How a run came to rest. */
    enum class Ending
    {
        verified,
        unverified,       // the unit never answered the check
        unchecked,        // it answered, and no figure here accounts for its answer
        verificationFailed,
        unsupportedModel,
        notStarted,       // the start request's write failed
        stalledRetry,     // "There was no response from device": RETRY offered
        unitGone,         // the unit was disconnected: RETRY offered
        noUnit,           // RETRY found no unit
        closed,
        hang
    };

    const char* endingName (Ending ending)
    {
        switch (ending)
        {
            case Ending::verified: return "verified";
            case Ending::unverified: return "unverified";
            case Ending::unchecked: return "unchecked";
            case Ending::verificationFailed: return "verification-failed";
            case Ending::unsupportedModel: return "unsupported-model";
            case Ending::notStarted: return "not-started";
            case Ending::stalledRetry: return "stalled-retry";
            case Ending::unitGone: return "unit-gone";
            case Ending::noUnit: return "no-unit";
            case Ending::closed: return "closed";
            case Ending::hang: return "hang";
        }

        return "?";
    }

    /** The engine's ending as one of the explorer's, by its kind, check and reason; none
        for an ending this explorer's runs never come to. */
    std::optional<Ending> endingOf (const Event& event)
    {
        switch (event.kind)
        {
            case Event::Kind::finished:
                switch (event.check)
                {
                    case UpdateCheck::verified: return Ending::verified;
                    case UpdateCheck::unverified: return Ending::unverified;
                    case UpdateCheck::enciphered: return Ending::unchecked;
                }
                break;

            case Event::Kind::verificationFailed: return Ending::verificationFailed;
            case Event::Kind::startNotWritten: return Ending::notStarted;
            case Event::Kind::unitGone: return Ending::unitGone;

            case Event::Kind::connectionFailed:
                if (event.failure.reason == ConnectionFailure::Reason::unsupportedModel)
                    return Ending::unsupportedModel;
                break;

            default: break;
        }

        return std::nullopt;
    }

    /** Endings after which the screen offers RETRY. */
    bool offersRetry (Ending ending)
    {
        return ending == Ending::stalledRetry || ending == Ending::unitGone || ending == Ending::verificationFailed
               || ending == Ending::unsupportedModel;
    }

    /** What the product promises; the header says what each means. */
    enum class Promise
    {
        honest,
        started,
        ends,
        recovers,
        quiet,
        stalls,
        wire   // every request a whole frame, never more than two records in a program request
    };

    const char* promiseName (Promise promise)
    {
        switch (promise)
        {
            case Promise::honest: return "honest";
            case Promise::started: return "started";
            case Promise::ends: return "ends";
            case Promise::recovers: return "recovers";
            case Promise::quiet: return "quiet";
            case Promise::stalls: return "stalls";
            case Promise::wire: return "wire";
        }

        return "?";
    }

    struct Broken
    {
        Promise promise;
        std::string how;

        std::string text() const { return std::string (promiseName (promise)) + ": " + how; }
    };

    /** What one schedule did, and whatever it broke. */
    struct Result
    {
        std::vector<Ending> endings;   // one per run: the first, then after each RETRY
        int writes = 0;                // over every run
        std::vector<Broken> broken;
        std::string log;

        struct Request
        {
            int faults = 0;     // that cost one of its attempts
            int attempts = 0;   // it has
        };

        std::vector<Request> requests;    // every distinct request written, over every run
        int repeatedAddressRecords = 0;   // address records in program requests carried out twice
        int repeatedDataAlone = 0;        // program requests of one data record carried out twice
        bool startWriteFaulted = false;   // a fault struck the start request's write
        bool absorbable = true;
    };

    //==============================================================================
    /** Runs one schedule: the engine against the unit, RETRY after RETRY, until it rests. */
    class ScheduleRun
    {
    public:
        // The clock starts 3 s before it wraps, so every run crosses 2^32 ms.
        static constexpr uint32_t startMs = 0xffffffffu - 3000;
        // Far beyond the slowest honest ending: 30 identify attempts, three erases, a stall.
        static constexpr uint32_t restBoundMs = 10 * 60 * 1000;
        // And beyond it, a run with every request around a change of base repeated: some
        // hundreds of program time-outs of 5 s.
        static constexpr uint32_t repeatedRestBoundMs = 60 * 60 * 1000;
        static constexpr int stepBound = 200000;
        static constexpr int retriesPressed = 2;

        ScheduleRun (const Image& imageToWrite, Safeguards safeguardsToUse, const Schedule& scheduleToRun, bool keepLog = false)
            : image (imageToWrite), safeguards (safeguardsToUse), schedule (scheduleToRun), logging (keepLog),
              unit (image.oldFirmware, hasStuckBit (schedule.unit) ? image.stuckBit : std::nullopt, schedule.unit != UnitKind::noCheck,
                    startMs, deciphers (schedule.unit) ? Unit::Storage::deciphered : Unit::Storage::asSent)
        {
        }

        Result run()
        {
            for (int retry = 0;; ++retry)
            {
                if (! unit.present)
                {
                    result.endings.push_back (Ending::noUnit);
                    break;
                }

                const auto ending = runOnce();
                result.endings.push_back (ending);

                if (! schedule.pressRetry || ! offersRetry (ending) || retry == retriesPressed)
                    break;

                if (logging)
                    log ("RETRY");
            }

            result.absorbable = absorbable();
            return result;
        }

    private:
        using Timing = UpdateProtocol::RequestTiming;

        /** Faults the attempts can make up for on a flawless unit: lost and late answers, never
            as many on one request as it has attempts, and faults whose answer still comes. */
        bool absorbable() const
        {
            const bool flawless = schedule.unit == UnitKind::good || schedule.unit == UnitKind::deciphering;

            if (! flawless || result.startWriteFaulted)
                return false;

            for (const auto& fault : schedule.faults)
                if (! costsAnAttempt (fault.kind) && ! costsNothing (fault.kind))
                    return false;

            return std::all_of (result.requests.begin(), result.requests.end(), [] (const auto& r) { return r.faults < r.attempts; });
        }

        void log (const std::string& line)
        {
            result.log += "  " + std::to_string ((uint32_t) (now - startMs)) + " ms: " + line + "\n";
        }

        void logEvent (const char* what)
        {
            if (logging)
                log (std::string ("event: ") + what);
        }

        void breaks (Promise promise, const std::string& how) { result.broken.push_back ({ promise, how }); }

        /** What the engine's events said of the run. */
        struct Heard
        {
            bool ended = false;
            bool stalled = false;
            bool refused = false;   // "Verification failed"
            std::optional<Event> ending;
        };

        /** The request written last, as the unit sees it. */
        struct LastRequest
        {
            Bytes payload;
            int requests = 0;   // distinct requests written in this run
            int writes = 0;     // of this one, held-back ones included
            Timing timing {};   // its attempts and time-out, by the protocol's constants
            int firstWrite = 0; // the host's write of its first attempt
            uint32_t writtenAt = 0;
            bool answerReadInStep = false;   // the read just made brought the unit's answer to one of its attempts
        };

        /** The check, as the unit sees it. */
        struct CheckSeen
        {
            int answersBefore = 0;   // the unit's read-CRC answers before this run
            int writes = 0;
            int lastWrite = 0;
            bool answered = false;   // a whole read-CRC answer reached the host
            bool identifyAnsweredAfter = false;
        };

        /** What stood when the start request was written. */
        struct AtStart
        {
            bool written = false, failed = false;
            bool checkAnswered = false;
            bool checkProduced = false;   // the unit had answered the check, read or on its way
            bool identifyAfterCheck = false;
            int checkWrites = 0;
        };

        struct RunState
        {
            Heard heard;
            LastRequest last;
            CheckSeen check;
            AtStart atStart;
        };

        /** The unit's end of the link for the engine's step, with the schedule's faults on it,
            on the virtual clock. A read jumps the clock to the next thing that can happen: an
            answer, or the end of the pass that finds the engine's deadline passed, which is
            why it reads the deadline from the engine. */
        class Link final : public UnitPort
        {
        public:
            Link (ScheduleRun& runToServe, const UpdateProtocol& engine, RunState& stateToKeep)
                : run (runToServe), protocol (engine), state (stateToKeep)
            {
            }

            uint32_t nowMs() override { return run.now; }
            WriteOutcome write (const uint8_t* bytes, uint16_t length) override { return run.write (state, bytes, length, readFailsPending); }
            int read (uint8_t* buffer, size_t capacity, uint32_t waitMs) override;

            bool rested = false;   // nothing will ever come and nothing is due

        private:
            ScheduleRun& run;
            const UpdateProtocol& protocol;
            RunState& state;
            bool readFailsPending = false;
        };

        /** The figure the host holds for this unit, as its maker would give it. */
        std::optional<uint16_t> deviceFigure() const
        {
            if (schedule.figure == Figure::none)
                return std::nullopt;

            return deciphers (schedule.unit) ? image.deviceCrc : image.imageCrc;
        }

        Ending runOnce()
        {
            const FirmwareImages::Image toWrite { image.text.data(), image.text.size(), deviceFigure() };
            UpdateProtocol protocol ({ toWrite, {} }, safeguards);
            RunState state;
            state.check.answersBefore = unit.checkAnswersProduced;
            Link link (*this, protocol, state);
            const auto startedAt = now;

            protocol.unitOpened (now);
            hear (protocol, state);

            for (int step = 0;; ++step)
            {
                if (step > stepBound || isLater (now - startedAt, schedule.repeatAroundBaseChanges ? repeatedRestBoundMs : restBoundMs))
                {
                    breaks (Promise::ends, "no rest after " + std::to_string (step) + " steps");
                    return Ending::hang;
                }

                if (const auto transmit = protocol.pollTransmit(); transmit.length > 0)
                {
                    const auto* fault = schedule.at (result.writes + 1);

                    // Finer than a step, which writes what is due first: an answer read while
                    // the request waits to be written. Nothing can answer it yet.
                    if (fault != nullptr && fault->kind == FaultKind::strayZero && strayTakenFor != fault->write)
                    {
                        strayTakenFor = fault->write;
                        const auto stray = answerReport ({ 0, 0, 0 });
                        protocol.receive (stray.data(), (int) stray.size(), now);
                        hear (protocol, state);
                        continue;
                    }

                    // The user's stop comes between steps, in place of this write.
                    if (fault != nullptr && fault->kind == FaultKind::close)
                    {
                        ++result.writes;
                        close (protocol, state);
                        return Ending::closed;
                    }
                }
                else if (protocol.hasEnded() || (state.heard.stalled && schedule.pressRetry))
                {
                    break;
                }

                RunStep::take (protocol, link);
                hear (protocol, state);

                if (link.rested)
                    break;
            }

            return judge (protocol, state);
        }

        void close (UpdateProtocol& protocol, const RunState& state)
        {
            if (state.heard.ended)
                breaks (Promise::quiet, "a write after the end");

            if (logging)
                log ("the user closes the run");
            protocol.stop();

            if (protocol.pollTransmit().length > 0 || ! protocol.takeEvents().empty())
                breaks (Promise::quiet, "the run goes on after the user stopped it");
        }

        /** A request's attempts and time-out as the protocol's constants give them: an identify
            request that follows another request (the barrier behind a repeated one, or the
            question whether a missing check is late) waits as long as that one. */
        static Timing timingOf (uint8_t code, const LastRequest& last)
        {
            switch (code)
            {
                case 1: return last.requests == 0 ? UpdateProtocol::identifyTiming : last.timing;
                case 2: return UpdateProtocol::eraseTiming;
                case 3: return UpdateProtocol::programTiming;
                case 4: return UpdateProtocol::checksumTiming;
                default: return UpdateProtocol::startTiming;
            }
        }

        /** One write as the unit takes it, with the fault the schedule places on it: how the
            host's write went. */
        UnitPort::WriteOutcome write (RunState& state, const uint8_t* bytes, uint16_t length, bool& readFailsPending)
        {
            const auto number = ++result.writes;
            const auto* fault = schedule.at (number);
            const auto is = [fault] (FaultKind kind) { return fault != nullptr && fault->kind == kind; };
            const auto payload = requestPayload (bytes, length);

            if (payload.empty())
                breaks (Promise::wire, "write " + std::to_string (number) + " is not a whole request frame");

            if (state.heard.ended)
                breaks (Promise::quiet, "a write after the end");

            if (is (FaultKind::unplug))
            {
                if (logging)
                    log ("the unit is unplugged");
                unit.unplug();
            }

            const auto code = payload.empty() ? 0 : payload[0];

            // Attempts of one request are the same frame written again.
            auto& last = state.last;

            if (payload != last.payload || last.requests == 0)
            {
                last.timing = timingOf (code, last);
                ++last.requests;
                last.writes = 0;
                last.firstWrite = number;
                result.requests.push_back ({ 0, last.timing.attempts });
            }

            ++last.writes;
            last.payload = payload;
            last.writtenAt = now;

            if (fault != nullptr && costsAnAttempt (fault->kind))
                ++result.requests.back().faults;

            const bool taken = unit.present && ! is (FaultKind::loseRequest) && ! is (FaultKind::heldBack);
            const bool written = unit.present && ! is (FaultKind::tookButFailed) && ! is (FaultKind::heldBack);
            const auto outcome = written             ? UnitPort::WriteOutcome::written
                                 : ! unit.present     ? UnitPort::WriteOutcome::unitGone
                                 : is (FaultKind::heldBack) ? UnitPort::WriteOutcome::heldBack
                                                            : UnitPort::WriteOutcome::failed;

            if (code == 4)
            {
                ++state.check.writes;
                state.check.lastWrite = number;
            }

            if (code == 5)
            {
                if (state.heard.refused)
                    breaks (Promise::started, "the start request after \"Verification failed\"");

                auto& start = state.atStart;
                (written ? start.written : start.failed) = true;
                start.checkAnswered = state.check.answered;
                start.checkProduced = unit.checkAnswersProduced > state.check.answersBefore;
                start.identifyAfterCheck = state.check.identifyAnsweredAfter;
                start.checkWrites = state.check.writes;
                result.startWriteFaulted = result.startWriteFaulted || fault != nullptr;
            }

            readFailsPending = readFailsPending || is (FaultKind::readFails);

            if (logging)
                log ("write " + std::to_string (number) + ": request " + std::to_string (code) + (written ? "" : " (write fails)")
                     + (fault != nullptr ? std::string (" [") + kindName (fault->kind) + "]" : ""));

            // Late answers are placed by the protocol's time-outs as the unit knows them, not
            // by what the engine happens to wait.
            AnswerFault answerFault;

            if (fault != nullptr && code != 5)
            {
                const uint32_t timeout = last.timing.timeoutMs;
                const auto deadline = now + timeout;
                const auto pass = code == 2 ? UpdateProtocol::erasePassWaitMs : UpdateProtocol::passWaitMs;

                switch (fault->kind)
                {
                    case FaultKind::loseAnswer: answerFault.lose = true; break;
                    case FaultKind::cutShort: answerFault.cutShort = true; break;
                    case FaultKind::lateBefore: answerFault.notBefore = deadline - 1; break;
                    case FaultKind::lateAt: answerFault.notBefore = deadline; break;
                    case FaultKind::lateOnePass: answerFault.notBefore = deadline + pass; break;
                    case FaultKind::lateTwoPasses: answerFault.notBefore = deadline + 2 * pass; break;
                    case FaultKind::lateAfterNext: answerFault.notBefore = deadline + timeout + 1; break;
                    default: break;
                }
            }

            if (schedule.repeatAroundBaseChanges && code == 3 && last.writes == 1)
                answerFault.lose = repeatAroundABaseChange (payload);

            if (taken)
                unit.take (payload, number, now, answerFault);

            return outcome;
        }

        /** Whether a program request lies around a change of base (it carries an address
            record, or a data record alone), counting what it carries if so. */
        bool repeatAroundABaseChange (const Bytes& payload)
        {
            int records = 0, addresses = 0;
            bool data = false;

            for (size_t at = 1; at + 5 <= payload.size(); at += 5u + payload[at], ++records)
            {
                addresses += payload[at + 3] == 0x04 || payload[at + 3] == 0x02 ? 1 : 0;
                data = data || payload[at + 3] == 0x00;
            }

            const bool dataAlone = records == 1 && data;
            result.repeatedAddressRecords += addresses;
            result.repeatedDataAlone += dataAlone ? 1 : 0;
            return addresses > 0 || dataAlone;
        }

        /** Takes the engine's events and checks their order. */
        void hear (UpdateProtocol& protocol, RunState& state)
        {
            auto& heard = state.heard;
            const auto& last = state.last;

            for (const auto& event : protocol.takeEvents())
            {
                if (heard.ended)
                    breaks (Promise::quiet, "an event after the end");

                switch (event.kind)
                {
                    case Event::Kind::stalled:
                        heard.stalled = true;
                        logEvent ("stalled");

                        // A held-back write counts as an attempt once its bound has passed unanswered.
                        if (last.writes < last.timing.attempts || ! isLater (now, last.writtenAt + last.timing.timeoutMs))
                            breaks (Promise::stalls, "\"There was no response from device\" before the request's last attempt went unanswered");

                        if (last.answerReadInStep)
                            breaks (Promise::stalls, "\"There was no response from device\" in the step that read the request's answer");
                        break;

                    case Event::Kind::resumed: heard.stalled = false; logEvent ("resumed"); break;

                    case Event::Kind::unitGone:
                        if (unit.present)
                            breaks (Promise::ends, "\"disconnected\" while the unit is attached");

                        heard.ended = true;
                        heard.ending = event;
                        logEvent ("the end");
                        break;

                    case Event::Kind::verificationFailed:
                        heard.refused = true;
                        [[fallthrough]];
                    case Event::Kind::finished:
                    case Event::Kind::startNotWritten:
                    case Event::Kind::connectionFailed:
                        heard.ended = true;
                        heard.ending = event;
                        logEvent ("the end");
                        break;

                    // Endings this run never comes to: one is judged as no ending at all.
                    case Event::Kind::imageRefused:
                    case Event::Kind::modelAnswered:
                    case Event::Kind::stopped:
                        heard.ended = true;
                        breaks (Promise::ends, "an ending this run cannot come to");
                        break;

                    case Event::Kind::status:
                    case Event::Kind::identified:
                    case Event::Kind::progress:
                    case Event::Kind::requestWritten:
                    case Event::Kind::answerReceived:
                    case Event::Kind::timedOut:
                    case Event::Kind::barrierSent:
                    case Event::Kind::checksumCompared:
                    case Event::Kind::note:
                        break;
                }
            }
        }

        Ending judge (const UpdateProtocol& protocol, const RunState& state)
        {
            const auto& heard = state.heard;
            const auto& start = state.atStart;
            const auto& flash = unit.readBack();
            // What a host that writes right leaves on a flawless unit of this kind, and on this one.
            const auto& right = deciphers (schedule.unit) ? image.deciphered : image.flash;
            const auto& rightOnThisUnit = schedule.unit == UnitKind::stuckBit              ? image.flashWithStuckBit
                                          : schedule.unit == UnitKind::decipheringStuckBit ? image.decipheredWithStuckBit
                                                                                            : right;
            const auto figure = deviceFigure();

            const bool finished = heard.ending && heard.ending->kind == Event::Kind::finished;
            const bool notStarted = heard.ending && heard.ending->kind == Event::Kind::startNotWritten;

            if (finished != start.written || notStarted != start.failed)
                breaks (Promise::started, "start request written " + std::to_string (start.written) + ", failed "
                        + std::to_string (start.failed) + ", but the end says otherwise");

            const bool started = finished || notStarted;
            const auto check = heard.ending ? heard.ending->check : UpdateCheck::unverified;

            if (started && check == UpdateCheck::verified)
            {
                if (flash != right)
                    breaks (Promise::honest, "up to date and verified, with the flash wrong");

                // A proof is a match with a figure the computer holds, never a guess.
                const auto crcOfFlash = image.spanCrc (flash);

                if (crcOfFlash != image.imageCrc && crcOfFlash != figure)
                    breaks (Promise::honest, "verified, though the unit's CRC of its flash is no figure the computer holds");
            }

            if (started && check == UpdateCheck::enciphered)
            {
                if (figure)
                    breaks (Promise::honest, "started unchecked, though a device figure could decide");

                if (! start.checkAnswered)
                    breaks (Promise::honest, "started unchecked before any answer to the check came");

                if (safeguards.resynchronise && flash != rightOnThisUnit)
                    breaks (Promise::honest, "started unchecked, with what the host wrote wrong");
            }

            if (heard.refused && ! figure)
                breaks (Promise::honest, "\"Verification failed\" with no figure for the unit: a refusal without a proof");

            if (heard.refused && flash == right)
                breaks (Promise::honest, "\"Verification failed\" on a unit whose flash is right");

            if (unit.overfullRequests > 0)
                breaks (Promise::wire, "a program request of more than two records");

            if (started && check == UpdateCheck::unverified)
            {
                if (start.checkAnswered)
                    breaks (Promise::honest, "\"could not be verified\" after a read-CRC answer had come");

                if (flash != rightOnThisUnit)
                    breaks (Promise::honest, "up to date, unverified, with what the host wrote wrong");

                if (safeguards.verify && start.checkWrites < UpdateProtocol::checksumTiming.attempts)
                    breaks (Promise::honest, "\"could not be verified\" before the check went out with all its attempts");

                if (safeguards.verify && start.checkProduced)
                    breaks (Promise::honest, "\"could not be verified\" while the unit's answer to the check was read or on its way");

                if (safeguards.verify && ! start.identifyAfterCheck)
                    breaks (Promise::honest, "\"could not be verified\" with no identify request after the check answered");
            }

            // A gone unit fails the very write or read that finds it so.
            const bool endedGone = heard.ending && (heard.ending->kind == Event::Kind::unitGone || heard.ending->kind == Event::Kind::startNotWritten);

            if (! unit.present && ! endedGone)
                breaks (Promise::ends, "a gone unit taken for one that stopped answering");

            if (heard.ending)
                if (const auto ending = endingOf (*heard.ending))
                    return *ending;

            if (heard.stalled && protocol.getPhase() == UpdateProtocol::Phase::stalled)
                return Ending::stalledRetry;

            breaks (Promise::ends, "at rest with nothing awaited and nothing offered");
            return Ending::hang;
        }

        const Image& image;
        const Safeguards safeguards;
        const Schedule& schedule;
        const bool logging;   // only to tell what a schedule broke: it costs more than the run
        Unit unit;
        uint32_t now = startMs;
        int strayTakenFor = 0;
        Result result;
    };


    /** One read as the driver makes it: it waits a pass for a report and returns the moment
        one comes. Passes in which nothing comes and no time-out falls due are skipped. */
    int ScheduleRun::Link::read (uint8_t* buffer, size_t capacity, uint32_t pass)
    {
        auto& now = run.now;
        auto& unit = run.unit;
        uint32_t deadline = 0;
        const bool due = protocol.getDeadline (deadline);
        state.last.answerReadInStep = false;

        // A failed read returns at once; the driver waits the pass out.
        if (readFailsPending && unit.present)
        {
            readFailsPending = false;
            now += pass;

            if (run.logging)
                run.log ("read fails");
            return -1;
        }

        // The end of the first pass that finds the deadline passed.
        const auto passes = due && isLater (deadline, now) ? ((deadline - now) / pass + 1) : 1;
        const auto timeoutPass = now + passes * pass;

        if (! unit.answers.empty() && (! due || ! isLater (unit.answers.front().at, timeoutPass)))
        {
            const auto answer = unit.answers.front();
            unit.answers.pop_front();

            if (isLater (answer.at, now))
                now = answer.at;

            if (answer.code == 4 && answer.whole && state.check.writes > 0)
                state.check.answered = true;

            if (answer.code == 1 && state.check.lastWrite > 0 && answer.request > state.check.lastWrite)
                state.check.identifyAnsweredAfter = true;

            state.last.answerReadInStep = state.last.firstWrite > 0 && answer.request >= state.last.firstWrite;

            if (run.logging)
                run.log ("read: answer " + std::to_string (answer.code) + " to write " + std::to_string (answer.request));

            const auto count = std::min (answer.report.size(), capacity);
            std::copy_n (answer.report.begin(), count, buffer);
            return (int) count;
        }

        // Nothing will ever come: the run is at rest.
        if (! due)
        {
            rested = true;
            return 0;
        }

        now = timeoutPass;
        return unit.present ? 0 : UpdateProtocol::unitGoneCount;
    }

    //==============================================================================
    /** What a configuration of the safeguards must keep. */
    struct Promises
    {
        bool honest = true, started = true, ends = true, quiet = true, recovers = true;

        /** Whether a broken promise counts: the stall's timing and the wire are always kept. */
        bool binds (Promise promise) const
        {
            switch (promise)
            {
                case Promise::honest: return honest;
                case Promise::started: return started;
                case Promise::ends: return ends;
                case Promise::quiet: return quiet;
                case Promise::recovers: return recovers;
                case Promise::stalls:
                case Promise::wire: return true;
            }

            return true;
        }
    };

    struct Tally
    {
        long schedules = 0;
        std::map<Ending, long> endings;
        std::vector<std::string> broken;   // the first few, with their schedules
        std::optional<Promise> firstBroken;
        long brokenCount = 0;
        std::map<Promise, long> brokenPromises;
    };

    /** Every distinct schedule of up to maxFaults faults, depth first: a run with some faults
        makes a number of writes, and the next fault goes on any later one of them. */
    class Explorer
    {
    public:
        static constexpr size_t keptReports = 3;

        Explorer (const Image& imageToWrite, Safeguards safeguardsToUse, Promises promisesToKeep)
            : image (imageToWrite), safeguards (safeguardsToUse), promises (promisesToKeep)
        {
        }

        /** Every placement of up to maxFaults faults at writes from the list given by
            positions (all of them when it returns true for every write), on each of units. A
            write that only the runs after RETRY make takes a fault while the schedule has fewer
            than retryDepth faults (the rest go on the first run): those runs repeat the first,
            and the schedules they add grow by the cube. */
        Tally explore (int maxFaults, const std::function<bool (int write, int writes)>& placeable,
                       const std::vector<UnitKind>& units = { std::begin (allUnits), std::end (allUnits) }, int retryDepth = 2,
                       Figure figure = Figure::none)
        {
            retryFaultDepth = retryDepth;

            for (const auto unit : units)
            {
                Schedule schedule;
                schedule.unit = unit;
                schedule.figure = figure;
                extend (schedule, maxFaults, placeable);
            }

            return tally;
        }

    private:
        /** Passed for a schedule whose run without RETRY is not its parent's. */
        static constexpr int notRunYet = 0;

        /** unchangedWithoutRetry: the writes of the run without RETRY, when the newest fault
            lies beyond them, so that this run is its parent's; else notRunYet. */
        void extend (Schedule& schedule, int faultsLeft, const std::function<bool (int, int)>& placeable,
                     int unchangedWithoutRetry = notRunYet)
        {
            const auto writes = tryBoth (schedule, unchangedWithoutRetry);

            if (faultsLeft <= 0 || (! schedule.faults.empty() && isFinal (schedule.faults.back().kind)))
                return;

            const auto from = schedule.faults.empty() ? 1 : schedule.faults.back().write + 1;

            const auto last = (int) schedule.faults.size() < retryFaultDepth ? std::max (writes.withoutRetry, writes.withRetry)
                                                                              : writes.withoutRetry;

            for (int write = from; write <= last; ++write)
            {
                if (! placeable (write, writes.withoutRetry))
                    continue;

                const auto beyond = write > writes.withoutRetry ? writes.withoutRetry : notRunYet;

                for (const auto kind : allKinds)
                {
                    schedule.faults.push_back ({ write, kind });
                    extend (schedule, faultsLeft - 1, placeable, beyond);
                    schedule.faults.pop_back();
                }
            }
        }

        struct Writes
        {
            int withoutRetry = 0;
            int withRetry = 0;   // over the first run and those after RETRY, when it was offered
        };

        /** Runs the schedule without RETRY, unless that run is its parent's (whose RETRY runs
            made the write of its newest fault), and again pressing RETRY if it was offered. */
        Writes tryBoth (Schedule& schedule, int unchangedWithoutRetry)
        {
            Writes writes;
            bool offered = true;
            schedule.pressRetry = false;

            if (unchangedWithoutRetry != notRunYet)
            {
                writes.withoutRetry = unchangedWithoutRetry;
            }
            else
            {
                const auto first = check (schedule);
                writes.withoutRetry = first.writes;
                offered = offersRetry (first.endings.front());
            }

            if (offered)
            {
                schedule.pressRetry = true;
                writes.withRetry = check (schedule).writes;
                schedule.pressRetry = false;
            }

            return writes;
        }

        Result check (const Schedule& schedule)
        {
            auto result = ScheduleRun (image, safeguards, schedule).run();
            ++tally.schedules;
            ++tally.endings[result.endings.back()];

            // A flawless unit is proven right wherever a figure holds for it; one that deciphers,
            // with no figure for it, is started unchecked.
            const auto recovered = deciphers (schedule.unit) && schedule.figure == Figure::none ? Ending::unchecked : Ending::verified;

            if (result.absorbable && (result.endings.front() != recovered))
                result.broken.push_back ({ Promise::recovers, "faults the attempts absorb, yet the run ended " + std::string (endingName (result.endings.front())) });

            for (const auto& broken : result.broken)
            {
                if (! promises.binds (broken.promise))
                    continue;

                ++tally.brokenPromises[broken.promise];

                if (! tally.firstBroken)
                    tally.firstBroken = broken.promise;

                if (++tally.brokenCount <= (long) keptReports)
                    tally.broken.push_back (schedule.describe() + "\n  " + broken.text() + "\n" + ScheduleRun (image, safeguards, schedule, true).run().log);
            }

            return result;
        }

        const Image& image;
        const Safeguards safeguards;
        const Promises promises;
        int retryFaultDepth = 0;
        Tally tally;
    };

    std::string report (const char* name, const Tally& tally)
    {
        std::ostringstream text;
        text << name << ": " << tally.schedules << " schedules;";

        for (const auto& [ending, count] : tally.endings)
            text << " " << endingName (ending) << " " << count;

        for (const auto& [promise, count] : tally.brokenPromises)
            text << "; broken " << promiseName (promise) << " " << count;

        return text.str();
    }

    const Image& realImage (const char* fileName)
    {
        static std::map<std::string, Image> images;
        auto found = images.find (fileName);

        if (found == images.end())
        {
            std::ifstream file (std::string (testpaths::resourceDir) + "/" + fileName, std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            found = images.emplace (fileName, imageOf (text.str())).first;
        }

        return found->second;
    }

    /** Up to three faults per schedule; QUELBRIN_EXPLORE_FAULTS sets fewer, for a quick look. */
    int faultsPerSchedule()
    {
        const auto* wanted = std::getenv ("QUELBRIN_EXPLORE_FAULTS");
        return wanted != nullptr ? std::atoi (wanted) : 3;
    }

    /** The long form (scripts/explore): every write of the embedded images, faults after
        RETRY at any depth, and the runs with a safeguard off as deep as the product's. */
    bool longForm() { return std::getenv ("QUELBRIN_EXPLORE_EVERY_WRITE") != nullptr; }

    /** Two faults find what a missing safeguard lets through. */
    int faultsWithASafeguardOff() { return longForm() ? faultsPerSchedule() : std::min (faultsPerSchedule(), 2); }

    int retryDepth() { return longForm() ? faultsPerSchedule() : 2; }

    const auto everyWrite = [] (int, int) { return true; };

    /** Explores, then prints the tally and how long it took. */
    template <typename Explore>
    Tally timed (const char* name, Explore&& explore)
    {
        const auto started = std::chrono::steady_clock::now();
        const auto tally = explore();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::printf ("%s (%.1f s)\n", report (name, tally).c_str(), took.count());
        return tally;
    }

    void expectKept (const char* name, const Tally& tally)
    {
        EXPECT_GT (tally.schedules, 0);
        EXPECT_EQ (tally.brokenCount, 0) << report (name, tally) << "\n\n" << (tally.broken.empty() ? "" : tally.broken.front());
    }

    void exploreKept (const char* name, Safeguards safeguards, Promises promises, int faults, std::vector<UnitKind> units,
                      Figure figure = Figure::none)
    {
        expectKept (name, timed (name, [&] {
            return Explorer (smallImage(), safeguards, promises).explore (faults, everyWrite, units, retryDepth(), figure);
        }));
    }

    //==============================================================================
    TEST (FaultSchedules, TheSmallImageAndACleanRun)
    {
        const auto& image = smallImage();
        ASSERT_EQ (image.bytesWritten, 40u);
        ASSERT_TRUE (image.stuckBit.has_value());

        // Without faults: identify, erase, five program requests (data before a new base goes
        // alone), the check, the start.
        const auto clean = ScheduleRun (image, {}, Schedule {}).run();
        EXPECT_EQ (clean.writes, 9);
        EXPECT_EQ (clean.endings, std::vector<Ending> { Ending::verified });
        EXPECT_TRUE (clean.broken.empty());
    }

    /** A kind of unit, and whether the host holds its maker's figure. */
    struct UnitCase
    {
        const char* name;
        UnitKind unit;
        Figure figure;
        std::vector<Ending> reached;           // endings some schedule of two faults comes to
        std::vector<Ending> reachedWithThree;  // and those that need three
    };

    void PrintTo (const UnitCase& c, std::ostream* os) { *os << c.name; }

    const std::vector<Ending> everyUnitsEndings { Ending::unitGone, Ending::noUnit, Ending::closed };

    std::vector<Ending> withEveryUnits (std::vector<Ending> endings)
    {
        endings.insert (endings.end(), everyUnitsEndings.begin(), everyUnitsEndings.end());
        return endings;
    }

    const UnitCase unitCases[] = {
        // A flawless unit is never refused, a cut-short answer to the check being no answer.
        // Its check goes unanswered only when all three of its answers are lost.
        { "GoodUnit", UnitKind::good, Figure::none, withEveryUnits ({ Ending::verified, Ending::notStarted }), { Ending::unverified } },
        { "GoodUnitWithAFigure", UnitKind::good, Figure::device, withEveryUnits ({ Ending::verified, Ending::notStarted }), { Ending::unverified } },
        // With no figure a bad bit cannot be told from a deciphered flash: started, never verified.
        { "UnitWithABitThatWillNotProgram", UnitKind::stuckBit, Figure::none, withEveryUnits ({ Ending::unchecked, Ending::notStarted }), {} },
        { "UnitWithABitThatWillNotProgramAndAFigure", UnitKind::stuckBit, Figure::device, withEveryUnits ({ Ending::verificationFailed }), {} },
        { "UnitWithoutTheCheck", UnitKind::noCheck, Figure::none, withEveryUnits ({ Ending::unverified, Ending::notStarted }), {} },
        { "UnitThatDeciphers", UnitKind::deciphering, Figure::none, withEveryUnits ({ Ending::unchecked, Ending::notStarted }), {} },
        { "UnitThatDeciphersWithAFigure", UnitKind::deciphering, Figure::device, withEveryUnits ({ Ending::verified, Ending::notStarted }), { Ending::unverified } },
        { "UnitThatDeciphersWithABitThatWillNotProgram", UnitKind::decipheringStuckBit, Figure::none, withEveryUnits ({ Ending::unchecked, Ending::notStarted }), {} },
        { "UnitThatDeciphersWithABitThatWillNotProgramAndAFigure", UnitKind::decipheringStuckBit, Figure::device, withEveryUnits ({ Ending::verificationFailed }), {} },
    };

    /** Both safeguards, as the product has them, on each kind of unit, with and without its
        maker's figure: a test each, so that they run side by side. */
    class BothSafeguards : public ::testing::TestWithParam<UnitCase>
    {};

    TEST_P (BothSafeguards, KeepEveryPromiseInEveryScheduleOfUpToThreeFaults)
    {
        const auto& c = GetParam();
        const auto tally = timed (c.name, [&] {
            return Explorer (smallImage(), {}, {}).explore (faultsPerSchedule(), everyWrite, { c.unit }, retryDepth(), c.figure);
        });
        expectKept (c.name, tally);

        // Every ending this unit can come to is reached by some schedule: the explorer really
        // goes everywhere.
        auto reached = faultsPerSchedule() >= 2 ? c.reached : std::vector<Ending> {};

        // A stall takes every attempt of a request lost: three faults, now that an unplugged
        // unit ends as gone rather than as one that stopped answering.
        if (faultsPerSchedule() >= 3)
        {
            reached.insert (reached.end(), c.reachedWithThree.begin(), c.reachedWithThree.end());
            reached.push_back (Ending::stalledRetry);
        }

        for (const auto ending : reached)
            EXPECT_GT (tally.endings.count (ending), 0u) << endingName (ending);
    }

    INSTANTIATE_TEST_SUITE_P (FaultSchedules, BothSafeguards, ::testing::ValuesIn (unitCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (FaultSchedules, EachSafeguardAloneKeepsTheProductHonest)
    {
        Promises mayCostARun;
        mayCostARun.recovers = false;

        exploreKept ("the barrier without verification", { true, false }, mayCostARun, faultsWithASafeguardOff(),
                     { std::begin (allUnits), std::end (allUnits) });
        // Only a figure for the unit lets the check refuse: without one it proves nothing.
        exploreKept ("verification without the barrier, units with the check and a figure", { false, true }, mayCostARun,
                     faultsWithASafeguardOff(), { UnitKind::good, UnitKind::stuckBit, UnitKind::deciphering, UnitKind::decipheringStuckBit },
                     Figure::device);
    }

    TEST (FaultSchedules, VerificationAloneCannotKeepAUnitWithoutTheCheckHonest)
    {
        // Such a unit is started unverified, and only the barrier keeps what was written right.
        Promises honestOnly;
        honestOnly.started = honestOnly.ends = honestOnly.quiet = honestOnly.recovers = false;

        const auto tally = timed ("verification without the barrier, unit without the check", [&] {
            return Explorer (smallImage(), { false, true }, honestOnly).explore (faultsWithASafeguardOff(), everyWrite, { UnitKind::noCheck }, retryDepth());
        });
        ASSERT_GT (tally.brokenCount, 0);
        EXPECT_EQ (tally.firstBroken, Promise::honest) << tally.broken.front();
    }

    TEST (FaultSchedules, WithoutEitherSafeguardTheExplorerFindsAWrongFlashCalledUpToDate)
    {
        Promises honestOnly;
        honestOnly.started = honestOnly.ends = honestOnly.quiet = honestOnly.recovers = false;

        const auto tally = timed ("neither safeguard", [&] {
            return Explorer (smallImage(), { false, false }, honestOnly).explore (faultsWithASafeguardOff(), everyWrite, { std::begin (allUnits), std::end (allUnits) }, retryDepth());
        });
        ASSERT_GT (tally.brokenCount, 0) << "the explorer must find what it looks for";
        EXPECT_EQ (tally.firstBroken, Promise::honest) << tally.broken.front();
        std::printf ("first found:\n%s\n", tally.broken.front().c_str());
    }

    /** The embedded images: every single fault, at every write in the long form
        (QUELBRIN_EXPLORE_EVERY_WRITE=1), and otherwise at the first and last writes (every
        request kind) and at writes spread through programming. */
    class RealImages : public ::testing::TestWithParam<const char*>
    {};

    TEST_P (RealImages, EverySingleFaultKeepsEveryPromise)
    {
        const auto& image = realImage (GetParam());
        // The shorter form (fewer faults, as under a sanitizer) keeps each request kind once.
        const bool shortForm = faultsPerSchedule() < 3;
        const int edgeWrites = shortForm ? 4 : 8;
        const int spreadWrites = shortForm ? 0 : 8;

        // Faults in the runs after RETRY are the small image's to try: here they would multiply
        // the writes a fault can go on by the runs.
        constexpr int noFaultAfterRetry = 0;
        const auto explore = [&] (const std::vector<UnitKind>& units, int spread) {
            const auto placeable = [=] (int write, int writes) {
                return longForm() || write <= edgeWrites || write > writes - edgeWrites
                       || (spread > 0 && write % std::max (1, writes / spread) == 0);
            };

            return Explorer (image, {}, {}).explore (1, placeable, units, noFaultAfterRetry);
        };

        expectKept (GetParam(), timed (GetParam(), [&] { return explore ({ UnitKind::good }, spreadWrites); }));

        // A unit without the check differs from a good one only at the end of the run, and the
        // bit that will not program only in the check's answer: the small image tries both
        // with every fault everywhere, these only in the long form.
        if (longForm())
            expectKept (GetParam(), timed (GetParam(), [&] { return explore ({ UnitKind::noCheck, UnitKind::stuckBit }, 0); }));
    }

    TEST_P (RealImages, EveryRequestAroundAChangeOfBaseCarriedOutTwiceStillWritesWhereItDid)
    {
        const auto& image = realImage (GetParam());

        for (const auto unit : { UnitKind::good, UnitKind::deciphering })
        {
            Schedule schedule;
            schedule.unit = unit;
            schedule.figure = Figure::device;
            schedule.repeatAroundBaseChanges = true;
            const auto result = ScheduleRun (image, {}, schedule).run();

            // Every address record went out in a request carried out twice, and so did the data
            // records that went alone because a new base follows them.
            const auto records = testhex::read (image.text).records;
            const auto addresses = std::count_if (records.begin(), records.end(), [] (const testhex::Record& record) {
                return record.type() == 0x04 || record.type() == 0x02;
            });

            EXPECT_EQ (result.repeatedAddressRecords, addresses) << unitName (unit);
            EXPECT_GT (result.repeatedDataAlone, 0) << unitName (unit);
            EXPECT_EQ (result.endings, std::vector<Ending> { Ending::verified }) << unitName (unit);
            EXPECT_TRUE (result.broken.empty()) << unitName (unit) << ": " << (result.broken.empty() ? "" : result.broken.front().text());
        }
    }

    INSTANTIATE_TEST_SUITE_P (FaultSchedules, RealImages, ::testing::Values ("VH_OC_firmware_1_91.hex", "VH_TC_firmware_1_81.hex"),
                              [] (const auto& info) { return std::string (info.param).substr (0, 5); });
}
