#include "bootloader/core/UpdateProtocol.h"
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
                 of virtual time;
    - recovers:  a schedule whose faults the attempts absorb ends up to date, verified,
                 with the flash right;
    - quiet:     no event and no write after the end;
    - stalls:    "There was no response from device" only for the request written last, once
                 all its attempts have been written and the last one's time-out (the
                 protocol's, as the unit counts it) has passed, and not in a step that read
                 the unit's answer to it. */
namespace
{
    using Bytes = std::vector<uint8_t>;
    using Event = UpdateProtocol::Event;

    //==============================================================================
    // The unit's side of the wire, written apart from the application's codec.
    constexpr uint8_t soh = 0x01, eot = 0x04, dle = 0x10;

    /** CRC-16/XMODEM a byte at a time, from a table of its own. */
    class Crc
    {
    public:
        Crc()
        {
            if (table[1] != 0)
                return;

            for (unsigned byte = 0; byte < 256; ++byte)
            {
                auto crc = (uint16_t) (byte << 8);

                for (int bit = 0; bit < 8; ++bit)
                    crc = (crc & 0x8000) != 0 ? (uint16_t) ((crc << 1) ^ 0x1021) : (uint16_t) (crc << 1);

                table[byte] = crc;
            }
        }

        void add (uint8_t byte) { value = (uint16_t) ((value << 8) ^ table[(value >> 8) ^ byte]); }

        uint16_t value = 0;

    private:
        static std::array<uint16_t, 256> table;
    };

    std::array<uint16_t, 256> Crc::table {};

    uint16_t crcXmodem (const Bytes& bytes)
    {
        Crc crc;

        for (auto byte : bytes)
            crc.add (byte);

        return crc.value;
    }

    /** An answer as the unit sends it: SOH, the escaped payload and CRC, EOT. */
    Bytes answerReport (Bytes payload)
    {
        const auto crc = crcXmodem (payload);
        payload.push_back ((uint8_t) crc);
        payload.push_back ((uint8_t) (crc >> 8));
        Bytes report { soh };

        for (auto byte : payload)
        {
            if (byte == soh || byte == eot || byte == dle)
                report.push_back (dle);

            report.push_back (byte);
        }

        report.push_back (eot);
        return report;
    }

    /** The payload of a request frame (report ID first), or empty when it is not whole. */
    Bytes requestPayload (const uint8_t* bytes, size_t length)
    {
        Bytes body;
        size_t at = 1;

        if (length < 2 || bytes[at++] != soh)
            return {};

        for (; at < length && bytes[at] != eot; ++at)
        {
            if (bytes[at] == dle && at + 1 < length)
                ++at;   // the escaped byte is taken as it is

            body.push_back (bytes[at]);
        }

        if (at >= length || body.size() < 3)
            return {};

        const Bytes payload (body.begin(), body.end() - 2);
        const auto crc = (uint16_t) (body[body.size() - 2] | (body.back() << 8));
        return crcXmodem (payload) == crc ? payload : Bytes {};
    }

    uint32_t readLittleEndian (const Bytes& bytes, size_t at, size_t size)
    {
        uint32_t value = 0;

        for (size_t i = 0; i < size && at + i < bytes.size(); ++i)
            value |= (uint32_t) bytes[at + i] << (8 * i);

        return value;
    }

    bool isLater (uint32_t time, uint32_t than) { return (int32_t) (time - than) > 0; }

    //==============================================================================
    /** Program flash by physical address: a window over the pages an image writes, and a
        map for whatever lands outside it. */
    class Flash
    {
    public:
        static constexpr uint32_t pageSize = 0x100;

        Flash() = default;

        Flash (uint32_t first, uint32_t last, uint8_t fill)
            : base (first & ~(pageSize - 1)), bytes ((size_t) ((last - base) | (pageSize - 1)) + 1, fill)
        {
        }

        void erase()
        {
            std::fill (bytes.begin(), bytes.end(), (uint8_t) 0xff);
            outside.clear();
        }

        uint8_t& operator[] (uint32_t address)
        {
            return address - base < bytes.size() ? bytes[address - base] : outside.try_emplace (address, (uint8_t) 0xff).first->second;
        }

        uint8_t read (uint32_t address) const
        {
            if (address - base < bytes.size())
                return bytes[address - base];

            const auto found = outside.find (address);
            return found == outside.end() ? (uint8_t) 0xff : found->second;
        }

        bool operator== (const Flash& other) const
        {
            const auto erased = [] (const std::map<uint32_t, uint8_t>& cells) {
                return std::all_of (cells.begin(), cells.end(), [] (const auto& cell) { return cell.second == 0xff; });
            };

            return base == other.base && bytes == other.bytes && erased (outside) && erased (other.outside);
        }

        bool operator!= (const Flash& other) const { return ! (*this == other); }

    private:
        uint32_t base = 0;
        std::vector<uint8_t> bytes;
        std::map<uint32_t, uint8_t> outside;
    };

    //==============================================================================
    /** Where one request's answer goes wrong. */
    struct AnswerFault
    {
        bool lose = false;
        bool cutShort = false;
        std::optional<uint32_t> notBefore;   // a late answer: the unit is busy with it until then
    };

    /** A unit in update mode, as the bootloader's own device code behaves. */
    class Unit
    {
    public:
        /** An input report's size: every answer fills one. */
        static constexpr size_t reportSize = 64;

        struct Answer
        {
            uint32_t at;
            Bytes report;
            uint8_t code;
            int request;   // the host's write it answers
        };

        /** A bit that never programs: it stays 1 however often it is written 0. */
        struct StuckBit
        {
            uint32_t address = 0;
            uint8_t mask = 0;
        };

        /** A unit whose flash holds an older firmware (bits a new one may need set); one
            without the check ignores the read-CRC request, as bootloaders in the field do. */
        Unit (Flash oldFirmware, std::optional<StuckBit> stuckBit, bool answersCheck, uint32_t nowMs)
            : flash (std::move (oldFirmware)), stuck (stuckBit), hasCheck (answersCheck), busyUntil (nowMs)
        {
        }

        /** The host's write number request reaches the unit at now. */
        void take (const Bytes& payload, int request, uint32_t now, const AnswerFault& fault)
        {
            if (! present || started || payload.empty())
                return;

            const auto code = payload[0];
            const auto begin = isLater (busyUntil, now) ? busyUntil : now;
            auto done = begin + durationMs (code);

            if (fault.notBefore && isLater (*fault.notBefore, done))
                done = *fault.notBefore;

            busyUntil = done;
            Bytes answer { code };

            switch (code)
            {
                case 1: answer = { code, model, variant }; break;
                case 2: flash.erase(); break;
                case 3: program (payload); break;
                case 4:
                    if (! hasCheck)
                        return;   // an unknown command: no answer
                    answer = checksum (payload);
                    break;
                case 5: started = true; return;   // leaves update mode: never answered
                default: return;
            }

            if (fault.lose)
                return;

            if (fault.cutShort)
                answer.resize (1);

            if (code == 4)
                ++checkAnswersProduced;

            answers.push_back ({ done, fill (answerReport (answer)), code, request });
        }

        void unplug()
        {
            present = false;
            answers.clear();
        }

        const Flash& readBack() const { return flash; }

        std::deque<Answer> answers;   // in the order the unit sends them
        bool present = true;
        bool started = false;
        int checkAnswersProduced = 0;   // read-CRC answers sent or on their way, lost ones not counted
        uint8_t model = 4, variant = 1;

    private:
        static uint32_t durationMs (uint8_t code)
        {
            switch (code)
            {
                case 2: return 1200;   // an erase takes its time
                case 3: return 2;
                case 4: return 5;
                default: return 1;
            }
        }

        void program (const Bytes& payload)
        {
            // Every record in the request, each checked by its own checksum; a bad one is skipped.
            for (size_t at = 1; at + 5 <= payload.size();)
            {
                const size_t count = payload[at];
                const auto end = at + 5 + count;

                if (end > payload.size())
                    return;

                uint8_t sum = 0;

                for (auto i = at; i < end; ++i)
                    sum = (uint8_t) (sum + payload[i]);

                const auto type = payload[at + 3];
                const auto offset = (uint32_t) ((payload[at + 1] << 8) | payload[at + 2]);

                if (sum == 0 && type == 0x04 && count == 2)
                    base = (uint32_t) ((payload[at + 4] << 24) | (payload[at + 5] << 16));
                else if (sum == 0 && type == 0x02 && count == 2)
                    base = (uint32_t) (((payload[at + 4] << 8) | payload[at + 5]) << 4);
                else if (sum == 0 && type == 0x00)
                    for (size_t i = 0; i < count; ++i)
                        write (base + offset + (uint32_t) i, payload[at + 4 + i]);

                at = end;
            }
        }

        void write (uint32_t address, uint8_t value)
        {
            constexpr uint32_t programFlash = 0x1d000000;
            constexpr uint32_t programFlashSize = 512 * 1024;

            // Boot flash, configuration words and whatever is not program flash are refused.
            if (address - programFlash >= programFlashSize)
                return;

            auto& cell = flash[address];
            cell = (uint8_t) (cell & value);   // programming only clears bits

            if (stuck && stuck->address == address)
                cell = (uint8_t) (cell | stuck->mask);
        }

        Bytes checksum (const Bytes& payload) const
        {
            // The unit reads memory at the address it is given: a virtual one (KSEG0 or KSEG1)
            // reaches the flash; a physical one reads whatever else is mapped there.
            constexpr uint32_t virtualSegments = 0x80000000, physicalMask = 0x1fffffff;
            constexpr uint8_t notFlash = 0x00;
            const auto address = readLittleEndian (payload, 1, 4);
            const auto start = address & physicalMask;
            const auto length = readLittleEndian (payload, 5, 4);
            const bool reachesFlash = (address & virtualSegments) != 0;
            Crc crc;

            for (uint32_t i = 0; i < length; ++i)
                crc.add (reachesFlash ? flash.read (start + i) : notFlash);

            return { 4, (uint8_t) crc.value, (uint8_t) (crc.value >> 8) };
        }

        /** The answer in the transmit buffer, which is never cleared: bytes behind it are what
            was left of earlier, longer answers. */
        Bytes fill (const Bytes& frame)
        {
            std::copy_n (frame.begin(), std::min (frame.size(), reportSize), transmitBuffer.begin());
            return Bytes (transmitBuffer.begin(), transmitBuffer.end());
        }

        Flash flash;
        const std::optional<StuckBit> stuck;
        const bool hasCheck;
        uint32_t base = 0;
        uint32_t busyUntil = 0;
        std::array<uint8_t, reportSize> transmitBuffer {};
    };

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
        unplug,           // the unit is gone for good, from this write on
        close             // the user closes the window (stops the command) instead of this write
    };

    const FaultKind allKinds[] = { FaultKind::loseRequest, FaultKind::loseAnswer, FaultKind::lateBefore,
                                   FaultKind::lateAt, FaultKind::lateOnePass, FaultKind::lateTwoPasses,
                                   FaultKind::lateAfterNext, FaultKind::cutShort, FaultKind::strayZero,
                                   FaultKind::readFails, FaultKind::tookButFailed, FaultKind::unplug,
                                   FaultKind::close };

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
        return kind == FaultKind::loseRequest || kind == FaultKind::loseAnswer || kind == FaultKind::lateBefore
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
        good,
        stuckBit,   // a bit of the flash that will not program
        noCheck     // a bootloader without the read-CRC request, as in units updated before it
    };

    const UnitKind allUnits[] = { UnitKind::good, UnitKind::stuckBit, UnitKind::noCheck };

    struct Schedule
    {
        std::vector<Fault> faults;
        UnitKind unit = UnitKind::good;
        bool pressRetry = false;   // RETRY is pressed whenever it is offered (twice at most)

        std::string describe() const
        {
            std::ostringstream text;
            text << (unit == UnitKind::stuckBit ? "unit with a bit that will not program"
                     : unit == UnitKind::noCheck ? "unit without the check"
                                                 : "good unit")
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
        unverified,
        verificationFailed,
        unsupportedModel,
        notStarted,       // the start request's write failed
        stalledRetry,     // "There was no response from device": RETRY offered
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
            case Ending::verificationFailed: return "verification-failed";
            case Ending::unsupportedModel: return "unsupported-model";
            case Ending::notStarted: return "not-started";
            case Ending::stalledRetry: return "stalled-retry";
            case Ending::noUnit: return "no-unit";
            case Ending::closed: return "closed";
            case Ending::hang: return "hang";
        }

        return "?";
    }

    /** Endings after which the screen offers RETRY. */
    bool offersRetry (Ending ending)
    {
        return ending == Ending::stalledRetry || ending == Ending::verificationFailed || ending == Ending::unsupportedModel;
    }

    struct Image
    {
        std::string text;
        size_t bytesWritten = 0;            // data bytes below the boot flash
        Flash oldFirmware;                  // what the unit holds before the update
        Flash flash;                        // what it holds after a right one
        std::optional<Unit::StuckBit> stuckBit;
        Flash flashWithStuckBit;            // what a right update leaves on a unit with that bit
    };

    Image imageOf (std::string text)
    {
        Image image;
        image.text = std::move (text);
        std::map<uint32_t, uint8_t> written;

        for (const auto& [address, value] : testhex::read (image.text).flash)
            if (address < 0x1fc00000)
                written[address] = value;

        image.bytesWritten = written.size();
        // An older firmware of all zero bits: an erase left out would show.
        image.oldFirmware = Flash (written.begin()->first, written.rbegin()->first, 0x00);
        image.flash = Flash (written.begin()->first, written.rbegin()->first, 0xff);

        for (const auto& [address, value] : written)
            image.flash[address] = value;

        // A bit the image clears, in the middle of what it writes.
        auto middle = written.begin();
        std::advance (middle, (long) written.size() / 2);

        for (auto at = middle; at != written.end() && ! image.stuckBit; ++at)
            for (int bit = 0; bit < 8 && ! image.stuckBit; ++bit)
                if ((at->second & (1 << bit)) == 0)
                    image.stuckBit = Unit::StuckBit { at->first, (uint8_t) (1 << bit) };

        image.flashWithStuckBit = image.flash;

        if (image.stuckBit)
            image.flashWithStuckBit[image.stuckBit->address] |= image.stuckBit->mask;

        return image;
    }

    /** What one schedule did, and whatever it broke. */
    struct Result
    {
        std::vector<Ending> endings;   // one per run: the first, then after each RETRY
        int writes = 0;                // over every run
        std::vector<std::string> broken;
        std::string log;

        struct Request
        {
            int faults = 0;     // that cost one of its attempts
            int attempts = 0;   // it has
        };

        std::vector<Request> requests;    // every distinct request written, over every run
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
        static constexpr int stepBound = 200000;
        static constexpr int retriesPressed = 2;

        ScheduleRun (const Image& imageToWrite, Safeguards safeguardsToUse, const Schedule& scheduleToRun, bool keepLog = false)
            : image (imageToWrite), safeguards (safeguardsToUse), schedule (scheduleToRun), logging (keepLog),
              unit (image.oldFirmware, schedule.unit == UnitKind::stuckBit ? image.stuckBit : std::nullopt,
                    schedule.unit != UnitKind::noCheck, startMs)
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

        /** Faults the attempts can make up for on a good unit: lost and late answers, never as
            many on one request as it has attempts, and faults whose answer still comes. */
        bool absorbable() const
        {
            if (schedule.unit != UnitKind::good || result.startWriteFaulted)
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

        void breaks (const std::string& what) { result.broken.push_back (what); }

        struct RunState
        {
            bool ended = false;
            bool stalled = false;
            std::optional<Event> ending;
            bool startWritten = false, startFailed = false;
            bool checkAnswered = false;   // a read-CRC answer reached the host
            bool checkAnsweredBeforeStart = false;
            bool refused = false;
            bool readFailsPending = false;

            // The request written last, as the unit sees it.
            Bytes lastPayload;
            int requests = 0;   // distinct requests written in this run
            int writesOfRequest = 0;
            Timing timing {};     // its attempts and time-out, by the protocol's constants
            int firstWrite = 0;   // the host's write of its first attempt
            uint32_t lastWriteAt = 0;
            bool answerReadInStep = false;   // the read just made brought the unit's answer to one of its attempts

            // The check, as the unit sees it.
            int checkAnswersBefore = 0;   // the unit's read-CRC answers before this run
            int checkWrites = 0;
            int lastCheckWrite = 0;
            bool identifyAnsweredAfterCheck = false;
            bool checkProducedBeforeStart = false, identifyAfterCheckAtStart = false;
            int checkWritesAtStart = 0;
        };

        Ending runOnce()
        {
            UpdateProtocol protocol ({ { image.text.data(), image.text.size() }, {} }, safeguards);
            RunState state;
            state.checkAnswersBefore = unit.checkAnswersProduced;
            const auto startedAt = now;

            protocol.unitOpened (now);
            take (protocol, state);

            for (int step = 0;; ++step)
            {
                if (step > stepBound || isLater (now - startedAt, restBoundMs))
                {
                    breaks ("ends: no rest after " + std::to_string (step) + " steps");
                    return Ending::hang;
                }

                if (const auto transmit = protocol.pollTransmit(); transmit.length > 0)
                {
                    // Offered and not yet written: nothing can answer it now.
                    if (const auto* fault = schedule.at (result.writes + 1);
                        fault != nullptr && fault->kind == FaultKind::strayZero && strayTakenFor != fault->write)
                    {
                        strayTakenFor = fault->write;
                        const auto stray = answerReport ({ 0, 0, 0 });
                        protocol.receive (stray.data(), (int) stray.size(), now);
                        take (protocol, state);
                        continue;
                    }

                    if (write (protocol, state, transmit))
                        return Ending::closed;

                    continue;
                }

                if (protocol.hasEnded() || (state.stalled && schedule.pressRetry))
                    break;

                if (! read (protocol, state))
                    break;   // nothing will ever come: the run is at rest
            }

            return judge (protocol, state);
        }

        /** A request's attempts and time-out as the protocol's constants give them: an identify
            request that follows another request (the barrier behind a repeated one, or the
            question whether a missing check is late) waits as long as that one. */
        static Timing timingOf (uint8_t code, const RunState& state)
        {
            switch (code)
            {
                case 1: return state.requests == 0 ? UpdateProtocol::identifyTiming : state.timing;
                case 2: return UpdateProtocol::eraseTiming;
                case 3: return UpdateProtocol::programTiming;
                case 4: return UpdateProtocol::checksumTiming;
                default: return UpdateProtocol::startTiming;
            }
        }

        /** One write; true when the user closed the run instead. */
        bool write (UpdateProtocol& protocol, RunState& state, UpdateProtocol::Transmit transmit)
        {
            const auto number = ++result.writes;
            const auto* fault = schedule.at (number);
            const auto is = [fault] (FaultKind kind) { return fault != nullptr && fault->kind == kind; };
            const auto payload = requestPayload (transmit.bytes, transmit.length);

            if (payload.empty())
                breaks ("wire: write " + std::to_string (number) + " is not a whole request frame");

            if (state.ended)
                breaks ("quiet: a write after the end");

            if (is (FaultKind::close))
            {
                if (logging)
                    log ("the user closes the run");
                protocol.stop();

                if (protocol.pollTransmit().length > 0 || ! protocol.takeEvents().empty())
                    breaks ("quiet: the run goes on after the user stopped it");

                return true;
            }

            if (is (FaultKind::unplug))
            {
                if (logging)
                    log ("the unit is unplugged");
                unit.unplug();
            }

            const auto code = payload.empty() ? 0 : payload[0];

            // Attempts of one request are the same frame written again.
            if (payload != state.lastPayload || state.requests == 0)
            {
                state.timing = timingOf (code, state);
                ++state.requests;
                state.writesOfRequest = 0;
                state.firstWrite = number;
                result.requests.push_back ({ 0, state.timing.attempts });
            }

            ++state.writesOfRequest;
            state.lastPayload = payload;
            state.lastWriteAt = now;

            if (fault != nullptr && costsAnAttempt (fault->kind))
                ++result.requests.back().faults;

            const bool taken = unit.present && ! is (FaultKind::loseRequest);
            const bool written = unit.present && ! is (FaultKind::tookButFailed);

            if (code == 4)
            {
                ++state.checkWrites;
                state.lastCheckWrite = number;
            }

            if (code == 5)
            {
                if (state.refused)
                    breaks ("started: the start request after \"Verification failed\"");

                (written ? state.startWritten : state.startFailed) = true;
                state.checkAnsweredBeforeStart = state.checkAnswered;
                state.checkProducedBeforeStart = unit.checkAnswersProduced > state.checkAnswersBefore;
                state.identifyAfterCheckAtStart = state.identifyAnsweredAfterCheck;
                state.checkWritesAtStart = state.checkWrites;
                result.startWriteFaulted = result.startWriteFaulted || fault != nullptr;
            }

            state.readFailsPending = state.readFailsPending || is (FaultKind::readFails);

            if (logging)
                log ("write " + std::to_string (number) + ": request " + std::to_string (code) + (written ? "" : " (write fails)")
                     + (fault != nullptr ? std::string (" [") + kindName (fault->kind) + "]" : ""));

            protocol.transmitted (written, now);

            // Late answers are placed by the protocol's time-outs as the unit knows them, not
            // by what the engine happens to wait.
            AnswerFault answerFault;

            if (fault != nullptr && code != 5)
            {
                const uint32_t timeout = state.timing.timeoutMs;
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

            if (taken)
                unit.take (payload, number, now, answerFault);

            take (protocol, state);
            return false;
        }

        /** One read as the driver makes it: it waits a pass for a report and returns the
            moment one comes. Passes in which nothing comes and no time-out falls due are
            skipped. False when nothing will ever come and nothing is due: the run rests. */
        bool read (UpdateProtocol& protocol, RunState& state)
        {
            const auto pass = protocol.readWaitMs();
            uint32_t deadline = 0;
            const bool due = protocol.getDeadline (deadline);
            state.answerReadInStep = false;

            // A failed read returns at once; the driver waits the pass out.
            if (state.readFailsPending && unit.present)
            {
                state.readFailsPending = false;
                now += pass;

                if (logging)
                    log ("read fails");
                protocol.receive (nullptr, -1, now);
                take (protocol, state);
                return true;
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

                if (answer.code == 4 && state.checkWrites > 0)
                    state.checkAnswered = true;

                if (answer.code == 1 && state.lastCheckWrite > 0 && answer.request > state.lastCheckWrite)
                    state.identifyAnsweredAfterCheck = true;

                state.answerReadInStep = state.firstWrite > 0 && answer.request >= state.firstWrite;

                if (logging)
                    log ("read: answer " + std::to_string (answer.code) + " to write " + std::to_string (answer.request));
                protocol.receive (answer.report.data(), (int) answer.report.size(), now);
                take (protocol, state);
                return true;
            }

            if (! due)
                return false;

            now = timeoutPass;
            protocol.receive (nullptr, unit.present ? 0 : -1, now);
            take (protocol, state);
            return true;
        }

        /** Takes the engine's events and checks their order. */
        void take (UpdateProtocol& protocol, RunState& state)
        {
            for (const auto& event : protocol.takeEvents())
            {
                if (state.ended)
                    breaks ("quiet: an event after the end");

                switch (event.kind)
                {
                    case Event::Kind::stalled:
                        state.stalled = true;
                        logEvent ("stalled");

                        if (state.writesOfRequest != state.timing.attempts || ! isLater (now, state.lastWriteAt + state.timing.timeoutMs))
                            breaks ("stalls: \"There was no response from device\" before the request's last attempt went unanswered");

                        if (state.answerReadInStep)
                            breaks ("stalls: \"There was no response from device\" in the step that read the request's answer");
                        break;

                    case Event::Kind::resumed: state.stalled = false; logEvent ("resumed"); break;

                    case Event::Kind::verificationFailed:
                        state.refused = true;
                        [[fallthrough]];
                    case Event::Kind::finished:
                    case Event::Kind::startNotWritten:
                    case Event::Kind::unsupportedModel:
                        state.ended = true;
                        state.ending = event;
                        logEvent ("the end");
                        break;

                    case Event::Kind::status:
                    case Event::Kind::identified:
                    case Event::Kind::progress:
                        break;
                }
            }
        }

        Ending judge (const UpdateProtocol& protocol, const RunState& state)
        {
            const auto& flash = unit.readBack();
            // What a host that writes right leaves on this unit.
            const auto& rightOnThisUnit = schedule.unit == UnitKind::stuckBit ? image.flashWithStuckBit : image.flash;

            const bool finished = state.ending && state.ending->kind == Event::Kind::finished;
            const bool notStarted = state.ending && state.ending->kind == Event::Kind::startNotWritten;

            if (finished != state.startWritten || notStarted != state.startFailed)
                breaks ("started: start request written " + std::to_string (state.startWritten) + ", failed "
                        + std::to_string (state.startFailed) + ", but the end says otherwise");

            if (finished && state.ending->check == UpdateCheck::verified && flash != image.flash)
                breaks ("honest: up to date and verified, with the flash wrong");

            if (finished && state.ending->check == UpdateCheck::unverified)
            {
                if (state.checkAnsweredBeforeStart)
                    breaks ("honest: \"could not be verified\" after a read-CRC answer had come");

                if (flash != rightOnThisUnit)
                    breaks ("honest: up to date, unverified, with what the host wrote wrong");

                if (safeguards.verify && state.checkWritesAtStart < UpdateProtocol::checksumTiming.attempts)
                    breaks ("honest: \"could not be verified\" before the check went out with all its attempts");

                if (safeguards.verify && state.checkProducedBeforeStart)
                    breaks ("honest: \"could not be verified\" while the unit's answer to the check was read or on its way");

                if (safeguards.verify && ! state.identifyAfterCheckAtStart)
                    breaks ("honest: \"could not be verified\" with no identify request after the check answered");
            }

            if (state.ending)
            {
                switch (state.ending->kind)
                {
                    case Event::Kind::finished: return state.ending->check == UpdateCheck::verified ? Ending::verified : Ending::unverified;
                    case Event::Kind::verificationFailed: return Ending::verificationFailed;
                    case Event::Kind::unsupportedModel: return Ending::unsupportedModel;
                    case Event::Kind::startNotWritten: return Ending::notStarted;
                    default: break;
                }
            }

            if (state.stalled && protocol.getPhase() == UpdateProtocol::Phase::stalled)
                return Ending::stalledRetry;

            breaks ("ends: at rest with nothing awaited and nothing offered");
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

    //==============================================================================
    /** What a configuration of the safeguards must keep. */
    struct Promises
    {
        bool honest = true, started = true, ends = true, quiet = true, recovers = true;
    };

    struct Tally
    {
        long schedules = 0;
        std::map<Ending, long> endings;
        std::vector<std::string> broken;   // the first few, with their schedules
        long brokenCount = 0;
        std::map<std::string, long> brokenPromises;
    };

    bool kept (const std::string& broken, const Promises& promises)
    {
        const auto promise = broken.substr (0, broken.find (':'));
        return ! ((promise == "honest" && promises.honest) || (promise == "started" && promises.started) || promise == "stalls"
                  || (promise == "ends" && promises.ends) || (promise == "quiet" && promises.quiet)
                  || (promise == "recovers" && promises.recovers) || promise == "wire");
    }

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
                       const std::vector<UnitKind>& units = { std::begin (allUnits), std::end (allUnits) }, int retryDepth = 2)
        {
            retryFaultDepth = retryDepth;

            for (const auto unit : units)
            {
                Schedule schedule;
                schedule.unit = unit;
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

            if (result.absorbable && (result.endings.front() != Ending::verified))
                result.broken.push_back ("recovers: faults the attempts absorb, yet the run ended " + std::string (endingName (result.endings.front())));

            for (const auto& broken : result.broken)
            {
                if (kept (broken, promises))
                    continue;

                ++tally.brokenPromises[broken.substr (0, broken.find (':'))];

                if (++tally.brokenCount <= (long) keptReports)
                    tally.broken.push_back (schedule.describe() + "\n  " + broken + "\n" + ScheduleRun (image, safeguards, schedule, true).run().log);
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
            text << "; broken " << promise << " " << count;

        return text.str();
    }

    //==============================================================================
    /** A small image made here, four program requests: an address record and data; data and
        the next 64 KiB page's address (a repeat of that request must still write its data
        where the first did); data and the boot flash's address; a configuration word the unit
        never writes and the end. */
    const Image& smallImage()
    {
        static const Image image = imageOf (testhex::line (testhex::extendedLinearAddress, 0, { 0x1d, 0x00 })
                                            + testhex::line (testhex::data, 0xffe0, testhex::Bytes (16, 0x5a))
                                            + testhex::line (testhex::data, 0xfff0, { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0 })
                                            + testhex::line (testhex::extendedLinearAddress, 0, { 0x1d, 0x01 })
                                            + testhex::line (testhex::data, 0x0000, testhex::Bytes (8, 0x0f))
                                            + testhex::line (testhex::extendedLinearAddress, 0, { 0x1f, 0xc0 })
                                            + testhex::line (testhex::data, 0x2ff0, { 0x00, 0x00, 0x00, 0x00 })
                                            + testhex::endOfFileLine());
        return image;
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

    void exploreKept (const char* name, Safeguards safeguards, Promises promises, int faults, std::vector<UnitKind> units)
    {
        expectKept (name, timed (name, [&] { return Explorer (smallImage(), safeguards, promises).explore (faults, everyWrite, units, retryDepth()); }));
    }

    //==============================================================================
    TEST (FaultSchedules, TheSmallImageAndACleanRun)
    {
        const auto& image = smallImage();
        ASSERT_EQ (image.bytesWritten, 40u);
        ASSERT_TRUE (image.stuckBit.has_value());

        // Without faults: identify, erase, four program requests, the check, the start.
        const auto clean = ScheduleRun (image, {}, Schedule {}).run();
        EXPECT_EQ (clean.writes, 8);
        EXPECT_EQ (clean.endings, std::vector<Ending> { Ending::verified });
        EXPECT_TRUE (clean.broken.empty());
    }

    /** Both safeguards, as the product has them, on each kind of unit: a test each, so that
        they run side by side. */
    class BothSafeguards : public ::testing::TestWithParam<UnitKind>
    {};

    TEST_P (BothSafeguards, KeepEveryPromiseInEveryScheduleOfUpToThreeFaults)
    {
        const auto unit = GetParam();
        const auto tally = timed ("both safeguards", [&] { return Explorer (smallImage(), {}, {}).explore (faultsPerSchedule(), everyWrite, { unit }, retryDepth()); });
        expectKept ("both safeguards", tally);

        // Every ending this unit can come to is reached by some schedule: the explorer really
        // goes everywhere.
        if (faultsPerSchedule() >= 2)
        {
            std::vector<Ending> reached { Ending::stalledRetry, Ending::noUnit, Ending::closed };
            reached.push_back (unit == UnitKind::noCheck ? Ending::unverified : Ending::verificationFailed);

            if (unit != UnitKind::stuckBit)
                reached.push_back (Ending::notStarted);

            if (unit == UnitKind::good)
                reached.push_back (Ending::verified);

            // A good unit's check goes unanswered only when all three of its answers are lost.
            if (unit == UnitKind::good && faultsPerSchedule() >= 3)
                reached.push_back (Ending::unverified);

            for (const auto ending : reached)
                EXPECT_GT (tally.endings.count (ending), 0u) << endingName (ending);
        }
    }

    INSTANTIATE_TEST_SUITE_P (FaultSchedules, BothSafeguards, ::testing::ValuesIn (allUnits),
                              [] (const auto& info) {
                                  return std::string (info.param == UnitKind::good       ? "GoodUnit"
                                                      : info.param == UnitKind::stuckBit ? "UnitWithABitThatWillNotProgram"
                                                                                         : "UnitWithoutTheCheck");
                              });

    TEST (FaultSchedules, EachSafeguardAloneKeepsTheProductHonest)
    {
        Promises mayCostARun;
        mayCostARun.recovers = false;

        exploreKept ("the barrier without verification", { true, false }, mayCostARun, faultsWithASafeguardOff(),
                     { std::begin (allUnits), std::end (allUnits) });
        exploreKept ("verification without the barrier, units with the check", { false, true }, mayCostARun,
                     faultsWithASafeguardOff(), { UnitKind::good, UnitKind::stuckBit });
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
        EXPECT_NE (tally.broken.front().find ("honest:"), std::string::npos) << tally.broken.front();
    }

    TEST (FaultSchedules, WithoutEitherSafeguardTheExplorerFindsAWrongFlashCalledUpToDate)
    {
        Promises honestOnly;
        honestOnly.started = honestOnly.ends = honestOnly.quiet = honestOnly.recovers = false;

        const auto tally = timed ("neither safeguard", [&] {
            return Explorer (smallImage(), { false, false }, honestOnly).explore (faultsWithASafeguardOff(), everyWrite, { std::begin (allUnits), std::end (allUnits) }, retryDepth());
        });
        ASSERT_GT (tally.brokenCount, 0) << "the explorer must find what it looks for";
        EXPECT_NE (tally.broken.front().find ("honest:"), std::string::npos) << tally.broken.front();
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

    INSTANTIATE_TEST_SUITE_P (FaultSchedules, RealImages, ::testing::Values ("VH_OC_firmware_1_91.hex", "VH_TC_firmware_1_81.hex"),
                              [] (const auto& info) { return std::string (info.param).substr (0, 5); });
}
