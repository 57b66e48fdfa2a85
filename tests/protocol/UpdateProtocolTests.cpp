#include "bootloader/core/RunStep.h"
#include "bootloader/core/UpdateProtocol.h"
#include "tests/support/IntelHex.h"
#include "tests/support/RequestFrames.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

/*  The update's protocol on its own, in virtual milliseconds: a unit written here takes every
    request the engine offers and answers it at once unless the test says otherwise, and time
    moves only when the test moves it. Every time-out is therefore counted to the millisecond,
    and nothing waits on a real clock. */
namespace
{
    using Bytes = std::vector<uint8_t>;
    using RequestFrames::decodeRequest;
    using Event = UpdateProtocol::Event;
    using Kind = Event::Kind;

    const char* const noResponseLine = "There was no response from device";
    const char* const invalidHexFileLine = "Not a valid hex file.";

    // Close to the wrap of the millisecond clock, which must not stall a request.
    constexpr uint32_t startMs = 0xfffff000;
    // Much longer than any time-out: whatever was going to happen has happened.
    constexpr uint32_t aMinute = 60000;
    // More exchanges than a whole run of the larger image takes.
    constexpr int passLimit = 100000;

    constexpr uint8_t code (BootCommand command) { return static_cast<uint8_t> (command); }

    /** One input report as the unit sends it: the answer framed, then padding. */
    Bytes answerReport (const Bytes& body)
    {
        return RequestFrames::padded (RequestFrames::framedAnswer (body));
    }

    //==============================================================================
    /** A firmware image, and what the unit holds once it is written, worked out here from
        the records with the tests' own HEX reader. */
    struct Image
    {
        std::string text;
        testhex::Image hex;
        uint16_t crc = 0;   // of the flash below the boot flash, from the lowest written byte to the highest

        explicit Image (std::string hexText)
            : text (std::move (hexText)),
              hex (testhex::read (text))
        {
            constexpr uint32_t bootFlash = 0x1fc00000;
            std::map<uint32_t, uint8_t> programFlash (hex.flash.begin(), hex.flash.lower_bound (bootFlash));

            if (programFlash.empty())
                return;

            const auto first = programFlash.begin()->first;
            Bytes span (programFlash.rbegin()->first - first + 1, 0xff);

            for (const auto& [address, byte] : programFlash)
                span[address - first] = byte;

            crc = crc16 (span.data(), (uint32_t) span.size());
        }

        Bytes crcBytes() const { return { (uint8_t) crc, (uint8_t) (crc >> 8) }; }

        static const Image& file (const char* name)
        {
            static std::map<std::string, Image> read;

            if (read.count (name) == 0)
            {
                std::ifstream in (std::string (testpaths::resourceDir) + "/" + name, std::ios::binary);
                read.emplace (name, Image (std::string (std::istreambuf_iterator<char> (in), {})));
            }

            return read.at (name);
        }

        static const Image& ostrel() { return file ("VH_OC_firmware_1_91.hex"); }
        static const Image& tarvik() { return file ("VH_TC_firmware_1_81.hex"); }

        /** Four lines, two program requests: one data record in each. */
        static const Image& small()
        {
            static const Image image (testhex::line (testhex::extendedLinearAddress, 0, { 0x1d, 0x00 }) + testhex::line (testhex::data, 0x9180, testhex::Bytes (16, 0x55)) + testhex::line (testhex::data, 0x9190, { 0x10, 0x01, 0x04, 0xaa }) + testhex::endOfFileLine());
            return image;
        }
    };

    //==============================================================================
    /** The unit's side: every request the engine offers is taken (or its write fails) and
        answered at once, as a unit that keeps up would, unless answers says otherwise. */
    struct Unit
    {
        struct Request
        {
            uint32_t atMs;
            Bytes payload;   // code first, CRC removed
            bool taken;      // the write went through
        };

        uint8_t model = 4, variant = 1;
        const Image* ostrel = nullptr;
        const Image* tarvik = nullptr;
        /** The read-CRC answer's data; unset: the CRC of the model's image. */
        std::optional<Bytes> checksum;
        /** Whether the nth request of a code (1-based) is answered, and whether its write goes through. */
        std::function<bool (uint8_t code, int nth)> answers = [] (uint8_t, int) { return true; };
        std::function<bool (uint8_t code, int nth)> takes = [] (uint8_t, int) { return true; };
        /** A write that does not reach the unit at all, and how it ends; none: it reaches it. */
        std::function<std::optional<UnitPort::WriteOutcome> (uint8_t code, int nth)> refuses = [] (uint8_t, int) { return std::nullopt; };

        std::vector<Request> requests;
        std::deque<Bytes> waiting;   // answers not read yet, oldest first

        int sent (BootCommand command) const
        {
            return (int) std::count_if (requests.begin(), requests.end(), [&] (const auto& r) { return r.payload[0] == code (command); });
        }

        /** Requests of this code that reached the unit. */
        int taken (BootCommand command) const
        {
            return (int) std::count_if (requests.begin(), requests.end(), [&] (const auto& r) { return r.taken && r.payload[0] == code (command); });
        }

        /** Takes one request; returns how its write went. */
        UnitPort::WriteOutcome take (const Bytes& payload, uint32_t nowMs)
        {
            const auto command = payload.at (0);
            requests.push_back ({ nowMs, payload, false });
            const auto nth = sent ((BootCommand) command);

            if (const auto refused = refuses (command, nth))
                return *refused;

            if (! takes (command, nth))
                return UnitPort::WriteOutcome::failed;

            requests.back().taken = true;

            if (command != code (BootCommand::startApplication) && answers (command, nth))
                waiting.push_back (answerReport (answerTo (command)));

            return UnitPort::WriteOutcome::written;
        }

        Bytes answerTo (uint8_t command) const
        {
            switch ((BootCommand) command)
            {
                case BootCommand::identify: return { command, model, variant };
                case BootCommand::readChecksum:
                {
                    Bytes answer { command };
                    const auto data = checksum ? *checksum : (model == 5 ? tarvik : ostrel)->crcBytes();
                    answer.insert (answer.end(), data.begin(), data.end());
                    return answer;
                }
                case BootCommand::erase:
                case BootCommand::writeRecords:
                case BootCommand::startApplication: break;
            }

            return { command };
        }
    };

    /** The unit's end of the link as the engine's step sees it: writes go to the unit, a read
        returns a report the test hands in, else the unit's oldest answer, else nothing, at
        once. Time moves only when the test moves it, so every time-out counts to the ms. */
    class UnitSide final : public UnitPort
    {
    public:
        UnitSide (Unit& unitToServe, const uint32_t& clock, const bool& failReads)
            : unit (unitToServe), now (clock), readsFail (failReads)
        {
        }

        uint32_t nowMs() override { return now; }

        WriteOutcome write (const uint8_t* bytes, uint16_t length) override
        {
            const auto payload = decodeRequest (bytes, length);

            if (payload.empty())
            {
                ADD_FAILURE() << "the engine offered a frame the unit cannot read";
                return WriteOutcome::failed;
            }

            return unit.take (payload, now);
        }

        int read (uint8_t* buffer, size_t capacity, uint32_t) override
        {
            if (handedIn)
                return deliver (*std::exchange (handedIn, std::nullopt), buffer, capacity);

            if (readsFail)
                return -1;

            if (unit.waiting.empty())
                return 0;

            const auto report = unit.waiting.front();
            unit.waiting.pop_front();
            return deliver ({ report, (int) report.size() }, buffer, capacity);
        }

        /** The next read returns these bytes, or count when it is not above 0. */
        void handIn (const Bytes& report, int count) { handedIn = HandedIn { report, count }; }

    private:
        struct HandedIn
        {
            Bytes report;
            int count;
        };

        static int deliver (const HandedIn& read, uint8_t* buffer, size_t capacity)
        {
            if (read.count > 0)
                std::copy_n (read.report.begin(), std::min ({ (size_t) read.count, read.report.size(), capacity }), buffer);

            return read.count;
        }

        Unit& unit;
        const uint32_t& now;
        const bool& readsFail;
        std::optional<HandedIn> handedIn;
    };

    /** The engine, its unit and the virtual clock, stepped by the step every driver takes. */
    class Drive
    {
    public:
        explicit Drive (const Image& ostrel = Image::small(), const Image& tarvik = Image::small(), Safeguards safeguards = {},
                        std::optional<uint16_t> deviceCrc = std::nullopt, bool identifyOnly = false)
            : protocol ({ { ostrel.text.data(), ostrel.text.size(), deviceCrc }, { tarvik.text.data(), tarvik.text.size(), deviceCrc } }, safeguards,
                        identifyOnly)
        {
            unit.ostrel = &ostrel;
            unit.tarvik = &tarvik;
        }

        /** The unit is open; every answer that comes without time passing is read. */
        void open()
        {
            protocol.unitOpened (nowMs);
            collect();
            settle();
        }

        /** Moves the clock, then passes until no answer waits. */
        void wait (uint32_t milliseconds)
        {
            nowMs += milliseconds;
            stepToARead();
            settle();
        }

        /** One read of these bytes now (count: the read's result), then what it made due is
            written. A write due before it goes first, as in every driver. */
        void read (const Bytes& report, int count)
        {
            port.handIn (report, count);
            stepToARead();

            while (protocol.pollTransmit().length > 0)
                step();
        }

        void read (const Bytes& report) { read (report, (int) report.size()); }

        /** One step that reads these bytes (count: the read's result), and nothing written
            after it: what the read made due is left offered. */
        void readAlone (const Bytes& report, int count)
        {
            ASSERT_EQ (protocol.pollTransmit().length, 0) << "a write due would go first";
            port.handIn (report, count);
            step();
        }

        void readAlone (const Bytes& report) { readAlone (report, (int) report.size()); }

        /** An answer read while a write is due: finer than any driver's step, which writes
            first; the engine must still not take it for an unwritten request's answer. */
        void answerBeforeTheWrite (const Bytes& body)
        {
            const auto report = answerReport (body);
            protocol.receive (report.data(), (int) report.size(), nowMs);
            collect();

            while (protocol.pollTransmit().length > 0)
                step();
        }

        /** An answer from the unit that it was not asked for here: late, or stray. */
        void answer (const Bytes& body) { read (answerReport (body)); }

        /** Lets time pass, a time-out at a time, until the run ends or waits for nothing. */
        bool runToEnd()
        {
            for (int step = 0; step < passLimit; ++step)
            {
                settle();
                uint32_t deadline = 0;

                if (protocol.hasEnded() || ! protocol.getDeadline (deadline))
                    return true;

                wait (deadline - nowMs + 1);
            }

            return false;
        }

        //==============================================================================
        int sent (BootCommand command) const { return unit.sent (command); }

        Bytes codesSent() const
        {
            Bytes codes;

            for (const auto& request : unit.requests)
                codes.push_back (request.payload[0]);

            return codes;
        }

        int count (Kind kind) const
        {
            return (int) std::count_if (events.begin(), events.end(), [&] (const auto& e) { return e.kind == kind; });
        }

        const Event* first (Kind kind) const
        {
            const auto found = std::find_if (events.begin(), events.end(), [&] (const auto& e) { return e.kind == kind; });
            return found == events.end() ? nullptr : &*found;
        }

        const Event* ending() const
        {
            const auto found = std::find_if (events.begin(), events.end(), [] (const auto& e) { return e.isEnding(); });
            return found == events.end() ? nullptr : &*found;
        }

        std::vector<std::string> lines (size_t fromEvent = 0) const
        {
            std::vector<std::string> result;

            for (size_t i = fromEvent; i < events.size(); ++i)
                if (events[i].kind == Kind::status)
                    result.push_back (events[i].line.toStdString());

            return result;
        }

        std::string lastLine() const
        {
            const auto all = lines();
            return all.empty() ? std::string() : all.back();
        }

        std::vector<double> progress() const
        {
            std::vector<double> values;

            for (const auto& event : events)
                if (event.kind == Kind::progress)
                    values.push_back (event.share);

            return values;
        }

        /** Takes the engine's events, the owner's apart from the record's; none may follow the end. */
        void collect()
        {
            for (auto& event : protocol.takeEvents())
            {
                EXPECT_EQ (ending(), nullptr) << "an event after the end";
                (event.isForOwner() ? events : record).push_back (std::move (event));
            }

            if (phases.empty() || phases.back() != protocol.getPhase())
                phases.push_back (protocol.getPhase());
        }

        UpdateProtocol protocol;
        Unit unit;
        uint32_t nowMs = startMs;
        std::vector<Event> events;   // what the owner hears
        std::vector<Event> record;   // what only the run's record keeps
        std::vector<UpdateProtocol::Phase> phases;   // each as it came, once

        bool readsFail = false;

    private:
        RunStep::Outcome step()
        {
            const auto outcome = RunStep::take (protocol, port);
            collect();
            return outcome;
        }

        /** Steps until one read has been made: a write that is due goes first. */
        void stepToARead()
        {
            for (int pass = 0; pass < passLimit; ++pass)
                if (step() != RunStep::Outcome::wrote)
                    return;
        }

        /** Steps while a write is due or an answer waits to be read. */
        void settle()
        {
            for (int pass = 0; pass < passLimit; ++pass)
            {
                const bool more = protocol.pollTransmit().length > 0 || (! unit.waiting.empty() && ! readsFail);

                if (! more || step() == RunStep::Outcome::ended)
                    return;
            }
        }

        UnitSide port { unit, nowMs, readsFail };
    };

    /** The request of this code written last goes out attempts times in all, each attempt
        once more than timeoutMs have passed since the one before, and the last waits its
        time-out too. Returns with the clock at that deadline, before anything follows. */
    ::testing::AssertionResult attemptsCome (Drive& drive, BootCommand command, int attempts, uint32_t timeoutMs)
    {
        const auto before = drive.sent (command) - 1;

        for (int attempt = 1; attempt <= attempts; ++attempt)
        {
            if (attempt > 1)
            {
                drive.wait (timeoutMs);

                if (drive.sent (command) != before + attempt - 1)
                    return ::testing::AssertionFailure() << "attempt " << attempt << " came early";

                drive.wait (1);

                if (drive.sent (command) != before + attempt)
                    return ::testing::AssertionFailure() << "attempt " << attempt << " did not come";
            }

            uint32_t deadline = 0;

            if (! drive.protocol.getDeadline (deadline) || deadline != drive.nowMs + timeoutMs)
                return ::testing::AssertionFailure() << "attempt " << attempt << " is not given up or repeated " << timeoutMs << " ms on";
        }

        drive.wait (timeoutMs);

        if (drive.sent (command) != before + attempts)
            return ::testing::AssertionFailure() << "an attempt more than " << attempts;

        return ::testing::AssertionSuccess();
    }

    //==============================================================================
    struct Timing
    {
        const char* name;
        BootCommand command;
        int attempts;
        uint32_t timeoutMs;
    };

    void PrintTo (const Timing& t, std::ostream* os) { *os << t.name; }

    class UnansweredRequest : public ::testing::TestWithParam<Timing>
    {};

    TEST_P (UnansweredRequest, GoesOutItsAttemptsThenTheRunStallsAfterTheLastOnesTimeOut)
    {
        const auto& t = GetParam();
        Drive drive;
        drive.unit.answers = [&] (uint8_t command, int) { return command != code (t.command); };
        drive.open();
        ASSERT_EQ (drive.sent (t.command), 1);

        ASSERT_TRUE (attemptsCome (drive, t.command, t.attempts, t.timeoutMs));
        EXPECT_EQ (drive.count (Kind::stalled), 0);
        EXPECT_NE (drive.lastLine(), noResponseLine);

        drive.wait (1);
        EXPECT_EQ (drive.count (Kind::stalled), 1);
        EXPECT_EQ (drive.lastLine(), noResponseLine);
        uint32_t deadline = 0;
        EXPECT_FALSE (drive.protocol.getDeadline (deadline));
        EXPECT_FALSE (drive.protocol.hasEnded()) << "a late answer may still come";

        drive.wait (aMinute);
        EXPECT_EQ (drive.sent (t.command), t.attempts) << "nothing more is sent";
        EXPECT_EQ (drive.count (Kind::stalled), 1);
        EXPECT_EQ (drive.ending(), nullptr);
    }

    const Timing timings[] = {
        { "identify", BootCommand::identify, 30, 200 },
        { "erase", BootCommand::erase, 3, 5000 },
        { "program", BootCommand::writeRecords, 3, 5000 },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, UnansweredRequest, ::testing::ValuesIn (timings),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (FailedReads, AreNoAnswersAndTimeOutsStillRun)
    {
        Drive drive;
        drive.readsFail = true;
        drive.open();

        // The unit answered, but every read fails: as good as silence.
        ASSERT_TRUE (attemptsCome (drive, BootCommand::identify, 30, 200));
        drive.wait (1);
        EXPECT_EQ (drive.count (Kind::stalled), 1);
        EXPECT_EQ (drive.count (Kind::identified), 0);

        // A failed read between the two halves of an answer loses nothing of it.
        drive.readsFail = false;
        const auto late = answerReport ({ code (BootCommand::identify), 4, 1 });
        const auto half = late.begin() + 4;
        drive.read (Bytes (late.begin(), half));
        drive.read ({ 0 }, -1);
        drive.read (Bytes (half, late.end()));
        EXPECT_EQ (drive.count (Kind::resumed), 1);
        EXPECT_EQ (drive.count (Kind::identified), 1);
        EXPECT_EQ (drive.codesSent().back(), code (BootCommand::erase));
    }

    //==============================================================================
    using WriteOutcome = UnitPort::WriteOutcome;

    /** A unit busy with an erase refuses what comes after it: nth and later requests of the
        command are held back by the bus, until allowed says otherwise. */
    const bool stillBusy = false;

    auto heldBackFrom (BootCommand command, int nth, const bool& allowed = stillBusy)
    {
        return [command, nth, &allowed] (uint8_t code, int n) -> std::optional<WriteOutcome> {
            if (code == (uint8_t) command && n >= nth && ! allowed)
                return WriteOutcome::heldBack;

            return std::nullopt;
        };
    }

    TEST (HeldBackWrites, AreNoAttemptsAndTheAnswerOfWhatTheUnitHoldsCarriesTheRunOn)
    {
        // An erase of 30 s: the unit holds the first erase request and refuses every report meanwhile.
        Drive drive;
        drive.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::erase); };
        drive.unit.refuses = heldBackFrom (BootCommand::erase, 2);
        drive.open();
        ASSERT_EQ (drive.unit.taken (BootCommand::erase), 1);

        drive.wait (5001);
        ASSERT_EQ (drive.sent (BootCommand::erase), 2) << "the time-out offers the second attempt";
        const auto held = std::find_if (drive.record.begin(), drive.record.end(), [] (const Event& e) { return e.exchange.heldBack; });
        ASSERT_NE (held, drive.record.end());
        EXPECT_EQ (held->exchange.attempt, 2);

        // Far beyond three attempts of 5 s, nothing more is sent and nothing is given up.
        drive.wait (24000);
        EXPECT_EQ (drive.sent (BootCommand::erase), 2);
        EXPECT_EQ (drive.count (Kind::stalled), 0);
        EXPECT_EQ (drive.protocol.getPhase(), UpdateProtocol::Phase::erasing);

        // The one erase that reached the unit answers: nothing could repeat it, so no barrier.
        const auto identifies = drive.sent (BootCommand::identify);
        drive.answer ({ code (BootCommand::erase) });
        EXPECT_EQ (drive.sent (BootCommand::identify), identifies);
        EXPECT_EQ (drive.codesSent().back(), code (BootCommand::writeRecords));

        ASSERT_TRUE (drive.runToEnd());
        ASSERT_NE (drive.ending(), nullptr);
        EXPECT_EQ (drive.ending()->kind, Kind::finished);
        EXPECT_EQ (drive.ending()->check, UpdateCheck::verified);
    }

    TEST (HeldBackWrites, GoOutAgainTheMomentTheUnitAnswersWhatItHeld)
    {
        // The erase went out twice, so the unit erases twice; the identify request that keeps
        // the repeat's answer apart is held back while the second erase runs.
        Drive drive;
        bool secondEraseDone = false;
        drive.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::erase); };
        drive.unit.refuses = heldBackFrom (BootCommand::identify, 2, secondEraseDone);
        drive.open();
        drive.wait (5001);
        ASSERT_EQ (drive.unit.taken (BootCommand::erase), 2);

        drive.answer ({ code (BootCommand::erase) });
        ASSERT_EQ (drive.sent (BootCommand::identify), 2) << "the barrier is offered";
        ASSERT_EQ (drive.unit.taken (BootCommand::identify), 1) << "and held back";

        drive.wait (20000);
        EXPECT_EQ (drive.sent (BootCommand::identify), 2) << "nothing goes out while the unit works";

        // The repeat's answer: the unit is free, and the barrier goes out at once, still its first attempt.
        secondEraseDone = true;
        drive.answer ({ code (BootCommand::erase) });
        EXPECT_EQ (drive.unit.taken (BootCommand::identify), 2);
        const auto written = std::find_if (drive.record.rbegin(), drive.record.rend(), [] (const Event& e) {
            return e.kind == Kind::requestWritten && e.exchange.code == code (BootCommand::identify) && ! e.exchange.heldBack;
        });
        ASSERT_NE (written, drive.record.rend());
        EXPECT_EQ (written->exchange.attempt, 1);
        ASSERT_TRUE (drive.runToEnd());
        ASSERT_NE (drive.ending(), nullptr);
        EXPECT_EQ (drive.ending()->kind, Kind::finished) << "the barrier's answer releases the records";
        EXPECT_EQ (drive.unit.taken (BootCommand::erase), 2);
    }

    TEST (HeldBackWrites, CountAsLostOnceAMinuteHasPassedWithNoAnswerAndFromThenOnAsAnyFailedWrite)
    {
        // A unit that holds its erase and never answers: the held-back write waits a minute for
        // what the unit holds, then counts as an attempt lost; the unit is no busy one then.
        constexpr uint32_t heldBackWaitMs = 60000;
        Drive drive;
        drive.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::erase); };
        drive.unit.refuses = heldBackFrom (BootCommand::erase, 2);
        drive.open();
        drive.wait (5001);
        ASSERT_EQ (drive.sent (BootCommand::erase), 2);

        drive.wait (heldBackWaitMs);
        EXPECT_EQ (drive.sent (BootCommand::erase), 2) << "sent again before the bound";
        drive.wait (1);
        EXPECT_EQ (drive.sent (BootCommand::erase), 3) << "the third of three attempts";

        drive.wait (5000);
        EXPECT_EQ (drive.count (Kind::stalled), 0);
        drive.wait (1);
        EXPECT_EQ (drive.count (Kind::stalled), 1) << "the last attempt's own 5 s";
        EXPECT_EQ (drive.lastLine(), noResponseLine);
        EXPECT_EQ (drive.sent (BootCommand::erase), 3);
        EXPECT_EQ (drive.unit.taken (BootCommand::erase), 1);
    }

    //==============================================================================
    struct GoneCase
    {
        const char* name;
        std::function<void (Drive&)> arrange;   // before the unit is open
        std::function<void (Drive&)> unplug;    // after it; nothing for a write that finds it gone
        Kind ending;
        bool flashTouched;
    };

    void PrintTo (const GoneCase& c, std::ostream* os) { *os << c.name; }

    class GoneUnit : public ::testing::TestWithParam<GoneCase>
    {};

    TEST_P (GoneUnit, EndsTheRunAtOnceSayingWhetherTheEraseHadGoneOut)
    {
        const auto& c = GetParam();
        Drive drive;
        c.arrange (drive);
        drive.open();

        if (c.unplug)
            c.unplug (drive);

        ASSERT_NE (drive.ending(), nullptr) << "no waiting out of attempts";
        EXPECT_EQ (drive.ending()->kind, c.ending);
        EXPECT_EQ (drive.ending()->flashTouched, c.flashTouched);
        EXPECT_TRUE (drive.protocol.hasEnded());

        const auto requests = drive.unit.requests.size();
        drive.wait (aMinute);
        EXPECT_EQ (drive.unit.requests.size(), requests) << "nothing is written after the end";
    }

    auto goneAt (BootCommand command, int nth)
    {
        return [command, nth] (Drive& d) {
            d.unit.refuses = [command, nth] (uint8_t code, int n) -> std::optional<WriteOutcome> {
                return code == (uint8_t) command && n == nth ? std::optional<WriteOutcome> (WriteOutcome::unitGone) : std::nullopt;
            };
        };
    }

    const auto silentErase = [] (Drive& d) { d.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::erase); }; };
    const auto silentIdentify = [] (Drive& d) { d.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::identify); }; };
    const auto readFindsItGone = [] (Drive& d) { d.read ({}, UpdateProtocol::unitGoneCount); };

    const GoneCase goneCases[] = {
        { "identifyWrite", goneAt (BootCommand::identify, 1), nullptr, Kind::unitGone, false },
        // Nothing of the erase reached the unit: its flash is as it was.
        { "eraseWrite", goneAt (BootCommand::erase, 1), nullptr, Kind::unitGone, false },
        { "programWrite", goneAt (BootCommand::writeRecords, 2), nullptr, Kind::unitGone, true },
        { "checkWrite", goneAt (BootCommand::readChecksum, 1), nullptr, Kind::unitGone, true },
        { "readWhileErasing", silentErase, readFindsItGone, Kind::unitGone, true },
        { "readWhileStalled", silentIdentify, [] (Drive& d) { d.wait (6001); d.read ({}, UpdateProtocol::unitGoneCount); }, Kind::unitGone, false },
        // A unit that takes the start request leaves, as a gone one does: what it holds is written and checked.
        { "startWrite", goneAt (BootCommand::startApplication, 1), nullptr, Kind::startNotWritten, false },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, GoneUnit, ::testing::ValuesIn (goneCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct ModelPair
    {
        const char* name;
        Bytes answer;   // the identify answer
        uint8_t model, variant;
        uint32_t imageLines;   // 0: not a supported unit
    };

    void PrintTo (const ModelPair& pair, std::ostream* os) { *os << pair.name; }

    class ModelPairs : public ::testing::TestWithParam<ModelPair>
    {};

    TEST_P (ModelPairs, ChooseTheImageOrEndTheRunWithNothingErased)
    {
        const auto& pair = GetParam();
        Drive drive (Image::ostrel(), Image::tarvik());
        drive.unit.answers = [] (uint8_t command, int) { return command == code (BootCommand::erase); };
        drive.open();
        drive.answer (pair.answer);

        if (pair.imageLines == 0)
        {
            ASSERT_NE (drive.ending(), nullptr);
            EXPECT_EQ (drive.ending()->kind, Kind::connectionFailed);
            EXPECT_EQ (drive.ending()->failure.reason, ConnectionFailure::Reason::unsupportedModel);
            EXPECT_EQ (drive.ending()->failure.model, pair.model);
            EXPECT_EQ (drive.ending()->failure.variant, pair.variant);
            EXPECT_TRUE (drive.protocol.hasEnded());
            drive.wait (aMinute);
            EXPECT_EQ (drive.codesSent(), Bytes { code (BootCommand::identify) }) << "nothing is erased";
            return;
        }

        const auto* identified = drive.first (Kind::identified);
        ASSERT_NE (identified, nullptr);
        EXPECT_EQ (identified->model, pair.model);
        EXPECT_EQ (identified->variant, pair.variant);

        // The first answered program request tells which image was opened: its first two lines.
        drive.wait (0);
        ASSERT_EQ (drive.codesSent().back(), code (BootCommand::writeRecords));
        drive.answer ({ code (BootCommand::writeRecords) });
        ASSERT_EQ (drive.progress().size(), 1u);
        EXPECT_EQ (drive.progress().front(), 2.0 / pair.imageLines);
        EXPECT_EQ (drive.ending(), nullptr);
    }

    const ModelPair modelPairs[] = {
        { "ostrel_4_1", { 1, 4, 1 }, 4, 1, 7389 },
        { "tarvik_5_1", { 1, 5, 1 }, 5, 1, 14059 },
        { "ostrel_4_2", { 1, 4, 2 }, 4, 2, 0 },
        { "tarvik_5_2", { 1, 5, 2 }, 5, 2, 0 },
        { "tarvik_5_0", { 1, 5, 0 }, 5, 0, 0 },
        { "swapped_1_5", { 1, 1, 5 }, 1, 5, 0 },
        { "unknown_6_1", { 1, 6, 1 }, 6, 1, 0 },
        { "zeros_0_0", { 1, 0, 0 }, 0, 0, 0 },
        { "cutShortNamesNoModel", { 1, 4 }, 0, 0, 0 },
        { "extraByteKeepsThePair", { 1, 4, 1, 0x99 }, 4, 1, 7389 },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, ModelPairs, ::testing::ValuesIn (modelPairs),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct WholeRunCase
    {
        const char* name;
        uint8_t model;
        const Image& (*image)();
        Bytes checksumRequest;   // as the bootloader's maker's own host sends it
        const char* crcLine;     // the unit's CRC as signed bytes
        size_t programRequests;  // lines, two to a request, and data before a new base alone
    };

    void PrintTo (const WholeRunCase& c, std::ostream* os) { *os << c.name; }

    class WholeRun : public ::testing::TestWithParam<WholeRunCase>
    {};

    TEST_P (WholeRun, SendsEveryRecordOnceReportsEachAnsweredPairAndStartsTheUnitVerified)
    {
        const auto& c = GetParam();
        const auto& image = c.image();
        Drive drive (Image::ostrel(), Image::tarvik());
        drive.unit.model = c.model;
        drive.open();

        ASSERT_TRUE (drive.protocol.hasEnded()) << drive.lastLine();
        ASSERT_NE (drive.ending(), nullptr);
        EXPECT_EQ (drive.ending()->kind, Kind::finished);
        EXPECT_EQ (drive.ending()->check, UpdateCheck::verified);
        EXPECT_EQ (&drive.events.back(), drive.ending()) << "the end comes last";

        // Every line of the image, in order and unchanged, at most two to a request, and never
        // a data record with the new base behind it: sent again, that request would write its
        // data at the new base. Such data goes alone, and the base leads the next request.
        std::vector<Bytes> records;
        const auto codes = drive.codesSent();
        const auto isAddress = [] (const Bytes& record) { return record.size() == 7 && (record[3] == 0x02 || record[3] == 0x04); };
        int alone = 0;

        for (const auto& request : drive.unit.requests)
        {
            if (request.payload[0] != code (BootCommand::writeRecords))
                continue;

            std::vector<Bytes> inRequest;

            for (size_t at = 1; at < request.payload.size(); at += 5u + request.payload[at])
                inRequest.emplace_back (request.payload.begin() + (long) at, request.payload.begin() + (long) (at + 5u + request.payload[at]));

            ASSERT_GE (inRequest.size(), 1u);
            ASSERT_LE (inRequest.size(), 2u) << "request " << records.size();
            ASSERT_FALSE (inRequest.size() == 2 && inRequest[0][3] == 0x00 && isAddress (inRequest[1])) << "request " << records.size();

            // One record alone, but for the last: data whose next line is a new base.
            if (inRequest.size() == 1 && records.size() + 1 < image.hex.records.size())
            {
                ASSERT_EQ (inRequest[0][3], 0x00);
                ASSERT_TRUE (isAddress (image.hex.records[records.size() + 1].bytes));
                ++alone;
            }

            for (auto& record : inRequest)
                records.push_back (std::move (record));
        }

        EXPECT_GT (alone, 0) << "both images have data followed by a new base";

        ASSERT_EQ (records.size(), image.hex.records.size());

        for (size_t i = 0; i < records.size(); ++i)
            ASSERT_EQ (records[i], image.hex.records[i].bytes) << "record " << i;

        // No time passed, so nothing was repeated and no barrier was needed.
        const auto programs = (size_t) drive.sent (BootCommand::writeRecords);
        EXPECT_EQ (programs, c.programRequests);
        Bytes expectedCodes { 1, 2 };
        expectedCodes.insert (expectedCodes.end(), programs, 3);
        expectedCodes.insert (expectedCodes.end(), { 4, 5 });
        EXPECT_EQ (codes, expectedCodes);

        const auto& checksumRequest = drive.unit.requests[codes.size() - 2].payload;
        EXPECT_EQ (checksumRequest, c.checksumRequest);
        EXPECT_EQ (Bytes (checksumRequest.end() - 2, checksumRequest.end()), image.crcBytes()) << "the CRC expected, worked out apart";

        // One value per program answer: the lines of every request answered so far, rising to 1.
        const auto progress = drive.progress();
        ASSERT_EQ (progress.size(), programs);
        EXPECT_EQ (progress.front(), 2.0 / (double) image.hex.lines);

        for (size_t answer = 1; answer < progress.size(); ++answer)
        {
            const auto step = (progress[answer] - progress[answer - 1]) * (double) image.hex.lines;
            ASSERT_TRUE (std::abs (step - 1.0) < 1e-6 || std::abs (step - 2.0) < 1e-6) << "answer " << answer;
        }

        EXPECT_EQ (progress.back(), 1.0);

        // The check gets its own line from the last program answer on, until its verdict.
        const std::vector<std::string> lines { "Device connected", "Checking device...", "Erasing...", "Programming...",
                                               UpdateProtocol::checkingLine, c.crcLine };
        EXPECT_EQ (drive.lines(), lines);
        EXPECT_EQ (drive.count (Kind::identified), 1);
        EXPECT_EQ (drive.count (Kind::stalled), 0);
    }

    const WholeRunCase wholeRuns[] = {
        { "ostrel", 4, Image::ostrel, { 0x04, 0x80, 0x91, 0x00, 0x9d, 0x98, 0xca, 0x01, 0x00, 0xc7, 0x1a }, "CRC: -57.26", 3739 },
        { "tarvik", 5, Image::tarvik, { 0x04, 0x80, 0x91, 0x00, 0x9d, 0x48, 0x6b, 0x03, 0x00, 0xd1, 0xd1 }, "CRC: -47.-47", 7075 },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, WholeRun, ::testing::ValuesIn (wholeRuns),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct StartCase
    {
        const char* name;
        bool written;
        std::vector<Kind> events;   // from its write on
        const char* line;           // the status line of the write, if any
    };

    void PrintTo (const StartCase& c, std::ostream* os) { *os << c.name; }

    class StartRequest : public ::testing::TestWithParam<StartCase>
    {};

    TEST_P (StartRequest, IsOfferedOnTheVerifyingAnswerWrittenOnceAndEndsTheRunByItsWrite)
    {
        const auto& c = GetParam();
        Drive drive;
        drive.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::readChecksum); };
        drive.unit.takes = [&] (uint8_t command, int) { return c.written || command != code (BootCommand::startApplication); };
        drive.open();
        ASSERT_EQ (drive.sent (BootCommand::readChecksum), 1);

        // No further read and no time: the answer itself puts the start request out.
        drive.readAlone (answerReport ({ code (BootCommand::readChecksum), 0, 0 }));
        const auto transmit = drive.protocol.pollTransmit();
        ASSERT_EQ (decodeRequest (transmit.bytes, transmit.length), Bytes { code (BootCommand::startApplication) });
        EXPECT_FALSE (drive.protocol.hasEnded()) << "not before it is written";
        drive.collect();
        const auto eventsBefore = drive.events.size();

        drive.wait (0);
        ASSERT_EQ (drive.sent (BootCommand::startApplication), 1);
        EXPECT_TRUE (drive.protocol.hasEnded());
        std::vector<Kind> kinds;

        for (auto e = drive.events.begin() + (long) eventsBefore; e != drive.events.end(); ++e)
            kinds.push_back (e->kind);

        EXPECT_EQ (kinds, c.events);
        EXPECT_EQ (drive.ending()->check, UpdateCheck::verified);
        EXPECT_EQ (drive.lines (eventsBefore), c.line == nullptr ? std::vector<std::string>() : std::vector<std::string> { c.line });

        // Never answered, never repeated, never a failure of the unit's.
        for (int minute = 0; minute < 3; ++minute)
            drive.wait (aMinute);

        EXPECT_EQ (drive.protocol.pollTransmit().length, 0);
        EXPECT_EQ (drive.sent (BootCommand::startApplication), 1);
        EXPECT_EQ (drive.count (Kind::stalled), 0);
        EXPECT_NE (drive.lastLine(), noResponseLine);
    }

    const StartCase startCases[] = {
        { "written", true, { Kind::finished }, nullptr },
        // Never taken for the end: the unit may still be in update mode.
        { "writeFailed", false, { Kind::status, Kind::startNotWritten }, UpdateProtocol::startNotWrittenLine },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, StartRequest, ::testing::ValuesIn (startCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct LateCase
    {
        const char* name;
        BootCommand silent;   // none of its attempts is answered in time
        Bytes late;           // the answer that comes after the stall
        Bytes next;           // what goes out on it
    };

    void PrintTo (const LateCase& c, std::ostream* os) { *os << c.name; }

    class LateAnswer : public ::testing::TestWithParam<LateCase>
    {};

    TEST_P (LateAnswer, ResumesAStalledRun)
    {
        const auto& c = GetParam();
        Drive drive;
        bool silent = true;
        drive.unit.answers = [&] (uint8_t command, int) { return ! silent || command != code (c.silent); };
        drive.open();
        ASSERT_TRUE (drive.runToEnd());
        ASSERT_EQ (drive.count (Kind::stalled), 1);

        silent = false;
        const auto before = drive.codesSent().size();
        drive.answer (c.late);
        EXPECT_EQ (drive.count (Kind::resumed), 1);
        const auto codes = drive.codesSent();
        EXPECT_EQ (Bytes (codes.begin() + (long) before, codes.end()), c.next);

        ASSERT_TRUE (drive.runToEnd());
        ASSERT_NE (drive.ending(), nullptr);
        EXPECT_EQ (drive.ending()->kind, Kind::finished);
        EXPECT_EQ (drive.count (Kind::stalled), 1);
    }

    const LateCase lateCases[] = {
        { "identify", BootCommand::identify, { 1, 4, 1 }, { 2 } },
        // A request that went out more than once: the next one waits behind an identify request.
        { "erase", BootCommand::erase, { 2 }, { 1 } },
        { "program", BootCommand::writeRecords, { 3 }, { 1 } },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, LateAnswer, ::testing::ValuesIn (lateCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    using Phase = UpdateProtocol::Phase;

    struct PhaseCase
    {
        const char* name;
        std::function<void (Drive&)> arrange;
        std::function<void (Drive&)> act;   // once the run has come to rest
        std::vector<Phase> phases;
    };

    void PrintTo (const PhaseCase& c, std::ostream* os) { *os << c.name; }

    class Phases : public ::testing::TestWithParam<PhaseCase>
    {};

    /** The phase is read from the state: a stall is the waiting request given up, and the
        phase it stalled in comes back with the late answer. */
    TEST_P (Phases, FollowTheRunAndAStallReturnsToThePhaseItStalledIn)
    {
        const auto& c = GetParam();
        Drive drive;
        EXPECT_EQ (drive.protocol.getPhase(), Phase::searching);
        c.arrange (drive);
        drive.open();
        ASSERT_TRUE (drive.runToEnd());
        c.act (drive);
        ASSERT_TRUE (drive.runToEnd());
        EXPECT_EQ (drive.phases, c.phases);
        EXPECT_EQ (drive.protocol.readWaitMs() == UpdateProtocol::stalledPassWaitMs, drive.phases.back() == Phase::stalled);
    }

    const auto silentOnce = [] (BootCommand command) {
        return [command] (Drive& d) { d.unit.answers = [command] (uint8_t c, int) { return c != code (command); }; };
    };
    const auto answerLate = [] (Bytes late) {
        return [late] (Drive& d) { d.unit.answers = [] (uint8_t, int) { return true; }; d.answer (late); };
    };
    const auto nothingMore = [] (Drive&) {};

    const PhaseCase phaseCases[] = {
        { "clean", [] (Drive&) {}, nothingMore, { Phase::identifying, Phase::erasing, Phase::programming, Phase::verifying, Phase::starting, Phase::finished } },
        { "eraseStalledThenAnswered", silentOnce (BootCommand::erase), answerLate ({ 2 }),
          { Phase::identifying, Phase::erasing, Phase::stalled, Phase::programming, Phase::verifying, Phase::starting, Phase::finished } },
        // The barrier behind a repeated program request is part of programming.
        { "programStalledThenAnswered", silentOnce (BootCommand::writeRecords), answerLate ({ 3 }),
          { Phase::identifying, Phase::erasing, Phase::programming, Phase::stalled, Phase::programming, Phase::verifying, Phase::starting, Phase::finished } },
        // Its probe too is part of verifying; the unit never answers it.
        { "probeStalled", [] (Drive& d) { d.unit.answers = [] (uint8_t c, int nth) { return c != 4 && (c != 1 || nth == 1); }; }, nothingMore,
          { Phase::identifying, Phase::erasing, Phase::programming, Phase::verifying, Phase::stalled } },
        { "stopped", silentOnce (BootCommand::writeRecords), [] (Drive& d) { d.protocol.stop(); d.wait (0); },
          { Phase::identifying, Phase::erasing, Phase::programming, Phase::stalled, Phase::closed } },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, Phases, ::testing::ValuesIn (phaseCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct BarrierCase
    {
        const char* name;
        BootCommand repeated;
        int unanswered;   // which request of that code goes unanswered once, so is repeated
        Safeguards safeguards;
        Bytes next;   // what goes out once the repeat is answered
    };

    void PrintTo (const BarrierCase& c, std::ostream* os) { *os << c.name; }

    class RepeatedRequest : public ::testing::TestWithParam<BarrierCase>
    {};

    TEST_P (RepeatedRequest, IsFollowedByABarrierBeforeTheNextRequest)
    {
        const auto& c = GetParam();
        Drive drive (Image::small(), Image::small(), c.safeguards);
        drive.unit.answers = [&] (uint8_t command, int nth) { return command != code (c.repeated) || nth != c.unanswered; };
        drive.open();
        ASSERT_TRUE (drive.runToEnd());

        const auto codes = drive.codesSent();
        auto repeat = codes.begin();

        for (int nth = 0; nth < c.unanswered; ++nth)
            repeat = std::find (repeat, codes.end(), code (c.repeated)) + 1;

        ASSERT_TRUE (repeat < codes.end() && *repeat == code (c.repeated)) << "repeated at once";
        EXPECT_EQ (Bytes (repeat + 1, std::min (codes.end(), repeat + 1 + (long) c.next.size())), c.next);

        ASSERT_NE (drive.ending(), nullptr);
        EXPECT_EQ (drive.ending()->kind, Kind::finished);
        EXPECT_EQ (drive.ending()->check, UpdateCheck::verified);
        EXPECT_EQ (drive.progress(), (std::vector<double> { 0.5, 1.0 }));
    }

    const BarrierCase barrierCases[] = {
        { "erase", BootCommand::erase, 1, {}, { 1, 3 } },
        { "program", BootCommand::writeRecords, 1, {}, { 1, 3 } },
        { "lastProgramHoldsTheCheck", BootCommand::writeRecords, 2, {}, { 1, 4 } },
        // The run's first identify has nothing before it to wait for; the start request no answer.
        { "identify", BootCommand::identify, 1, {}, { 2, 3 } },
        { "checksum", BootCommand::readChecksum, 1, {}, { 5 } },
        { "programWithoutResynchronising", BootCommand::writeRecords, 1, { false, true }, { 3, 4 } },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, RepeatedRequest, ::testing::ValuesIn (barrierCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (Barrier, HasTheRepeatedRequestsAttemptsAndALateAnswerReleasesTheHeldRequest)
    {
        Drive drive;
        drive.unit.answers = [] (uint8_t command, int nth) {
            return (command != code (BootCommand::erase) || nth > 1) && (command != code (BootCommand::identify) || nth == 1);
        };
        drive.open();
        drive.wait (5001);
        ASSERT_EQ (drive.codesSent(), (Bytes { 1, 2, 2, 1 }));

        // A repeated erase is a second erase: the barrier waits for it as long.
        ASSERT_TRUE (attemptsCome (drive, BootCommand::identify, 3, 5000));
        drive.wait (1);
        EXPECT_EQ (drive.count (Kind::stalled), 1);
        EXPECT_EQ (drive.lastLine(), noResponseLine);

        drive.answer ({ code (BootCommand::identify), 4, 1 });
        EXPECT_EQ (drive.count (Kind::resumed), 1);
        EXPECT_EQ (drive.codesSent().back(), code (BootCommand::writeRecords));
        EXPECT_EQ (drive.count (Kind::identified), 1) << "the barrier's answer is no new identification";
    }

    /** A record event in a few words: what the run's record would make a line of. */
    std::string told (const Event& e)
    {
        const auto& x = e.exchange;
        const auto of = std::to_string (x.attempt) + "/" + std::to_string (x.attempts);

        switch (e.kind)
        {
            case Kind::requestWritten: return "wrote " + std::to_string (x.code) + " " + of + (x.flag ? " failed" : "");
            case Kind::answerReceived: return "answer " + std::to_string (x.code) + (x.flag ? " taken" : " stray");
            case Kind::timedOut: return "timed out " + std::to_string (x.code) + " " + of + (x.flag ? " last" : "");
            case Kind::barrierSent: return "barrier after " + std::to_string (x.code) + " x" + std::to_string (x.attempt) + " holding " + std::to_string ((int) x.held);
            case Kind::checksumCompared: return "compared";
            default: return "?";
        }
    }

    TEST (Record, HearsEachExchangeOnceInTheOrderItHappened)
    {
        Drive drive;
        drive.unit.answers = [] (uint8_t command, int nth) { return command != code (BootCommand::erase) || nth > 1; };
        drive.unit.takes = [] (uint8_t command, int) { return command != code (BootCommand::startApplication); };
        drive.open();
        drive.answer ({ 0x00 });
        drive.wait (5001);
        ASSERT_TRUE (drive.protocol.hasEnded());

        std::vector<std::string> lines;

        for (const auto& e : drive.record)
            lines.push_back (told (e));

        const std::vector<std::string> expected {
            "wrote 1 1/30", "answer 1 taken", "wrote 2 1/3",
            "answer 0 stray",
            "timed out 2 1/3", "wrote 2 2/3", "answer 2 taken",
            // The erase went out twice: an identify request before the first program request.
            "barrier after 2 x2 holding 3", "wrote 1 1/3", "answer 1 taken",
            "wrote 3 1/3", "answer 3 taken", "wrote 3 1/3", "answer 3 taken",
            "wrote 4 1/3", "answer 4 taken", "compared",
            "wrote 5 1/1 failed",
        };
        EXPECT_EQ (lines, expected);
        EXPECT_EQ (drive.ending()->kind, Kind::startNotWritten);
    }

    TEST (IdentifyOnly, EndsWithTheModelItsOneEndingAndErasesNothing)
    {
        for (const uint8_t model : { 4, 5, 9 })
        {
            SCOPED_TRACE ((int) model);
            Drive drive (Image::small(), Image::small(), {}, std::nullopt, true);
            drive.unit.model = model;
            drive.open();
            ASSERT_TRUE (drive.protocol.hasEnded());
            drive.wait (aMinute);

            const auto endings = std::count_if (drive.events.begin(), drive.events.end(), [] (const auto& e) { return e.isEnding(); });
            EXPECT_EQ (endings, 1);
            EXPECT_EQ (&drive.events.back(), drive.ending());
            EXPECT_EQ (drive.count (Kind::identified), 0) << "the answer is the ending itself";
            EXPECT_EQ (drive.codesSent(), Bytes { code (BootCommand::identify) });

            if (model == 9)
            {
                EXPECT_EQ (drive.ending()->kind, Kind::connectionFailed);
                EXPECT_EQ (drive.ending()->failure.model, 9);
                continue;
            }

            EXPECT_EQ (drive.ending()->kind, Kind::modelAnswered);
            EXPECT_EQ (drive.ending()->model, model);
            EXPECT_EQ (drive.ending()->variant, 1);
        }
    }

    TEST (Barrier, KeepsALateRepeatFromBeingTakenForTheNextRequestsAnswer)
    {
        for (const bool resynchronise : { true, false })
        {
            SCOPED_TRACE (resynchronise ? "with the barrier" : "without it");
            Drive drive (Image::small(), Image::small(), { resynchronise, true });
            drive.unit.answers = [] (uint8_t command, int nth) { return command != code (BootCommand::writeRecords) || nth > 2; };
            drive.open();
            drive.wait (5001);
            ASSERT_EQ (drive.sent (BootCommand::writeRecords), 2);

            // The unit was slow: the answers to both attempts of the first request come now.
            drive.answer ({ code (BootCommand::writeRecords) });
            drive.answer ({ code (BootCommand::writeRecords) });

            if (resynchronise)
            {
                EXPECT_EQ (drive.progress(), std::vector<double> { 0.5 });
                EXPECT_EQ (drive.codesSent().back(), code (BootCommand::identify));
            }
            else
            {
                EXPECT_EQ (drive.progress(), (std::vector<double> { 0.5, 1.0 })) << "the hazard the barrier is for";
            }
        }
    }

    //==============================================================================
    /*  The read-CRC request unanswered after its three attempts: an identify request follows,
        and the unit, answering in order, tells by it whether the check is late or missing. */
    enum class Reply
    {
        imageCrc,
        otherCrc,   // 0x12 0xFE
        zeroCrc,    // a unit that compared the CRC itself
        identify
    };

    struct CheckCase
    {
        const char* name;
        bool stallFirst;   // the identify request goes unanswered too before the replies come
        std::vector<Reply> replies;
        Kind ending;   // status: none, the run stalls
        UpdateCheck check;
        std::vector<std::string> lines;   // from the first reply on
        // The barrier before the check went out twice and was answered once: a repeat of its
        // answer may still come, and is no answer to the identify request after the check.
        bool barrierRepeated = false;
    };

    void PrintTo (const CheckCase& c, std::ostream* os) { *os << c.name; }

    class UnansweredCheck : public ::testing::TestWithParam<CheckCase>
    {};

    TEST_P (UnansweredCheck, AnIdentifyRequestTellsALateCheckFromAMissingOne)
    {
        const auto& c = GetParam();
        const auto& image = Image::small();
        Drive drive;
        const int lastProgramRequest = 2;
        const int barrierRepeat = 3;
        drive.unit.answers = [&] (uint8_t command, int nth) {
            if (c.barrierRepeated && command == code (BootCommand::writeRecords))
                return nth != lastProgramRequest;

            const bool identifyAnswered = nth == 1 || (c.barrierRepeated && nth == barrierRepeat);
            return command != code (BootCommand::readChecksum) && (command != code (BootCommand::identify) || identifyAnswered);
        };
        drive.open();

        if (c.barrierRepeated)
        {
            ASSERT_EQ (drive.sent (BootCommand::writeRecords), lastProgramRequest);
            drive.wait (UpdateProtocol::programTiming.timeoutMs + 1);   // repeated and answered: the barrier goes out
            ASSERT_EQ (drive.codesSent().back(), code (BootCommand::identify));
            drive.wait (UpdateProtocol::programTiming.timeoutMs + 1);   // the barrier's repeat is answered
        }

        ASSERT_EQ (drive.sent (BootCommand::readChecksum), 1);
        ASSERT_TRUE (attemptsCome (drive, BootCommand::readChecksum, 3, 2000));

        drive.wait (1);
        EXPECT_EQ (drive.codesSent().back(), code (BootCommand::identify));
        EXPECT_EQ (drive.count (Kind::stalled), 0) << "not yet a failure";
        EXPECT_NE (drive.lastLine(), noResponseLine);

        if (c.stallFirst)
        {
            ASSERT_TRUE (attemptsCome (drive, BootCommand::identify, 3, 2000));
            drive.wait (1);
            EXPECT_EQ (drive.count (Kind::stalled), 1);
        }

        const auto linesBefore = drive.events.size();

        for (const auto reply : c.replies)
        {
            switch (reply)
            {
                case Reply::imageCrc: drive.answer ({ code (BootCommand::readChecksum), image.crcBytes()[0], image.crcBytes()[1] }); break;
                case Reply::otherCrc: drive.answer ({ code (BootCommand::readChecksum), 0x12, 0xfe }); break;
                case Reply::zeroCrc: drive.answer ({ code (BootCommand::readChecksum), 0, 0 }); break;
                case Reply::identify: drive.answer ({ code (BootCommand::identify), 4, 1 }); break;
            }
        }

        ASSERT_TRUE (drive.runToEnd());
        EXPECT_EQ (drive.lines (linesBefore), c.lines);

        if (c.ending == Kind::status)
        {
            EXPECT_EQ (drive.ending(), nullptr);
            EXPECT_EQ (drive.count (Kind::stalled), 1);
            EXPECT_EQ (drive.lastLine(), noResponseLine);
            EXPECT_EQ (drive.sent (BootCommand::startApplication), 0);
            return;
        }

        ASSERT_NE (drive.ending(), nullptr);
        EXPECT_EQ (drive.ending()->kind, c.ending);
        EXPECT_EQ (drive.sent (BootCommand::startApplication), c.ending == Kind::finished ? 1 : 0);
        EXPECT_EQ (drive.count (Kind::resumed), c.stallFirst ? 1 : 0);

        if (c.ending == Kind::finished)
        {
            EXPECT_EQ (drive.ending()->check, c.check);
        }
    }

    const std::string crcLineOfSmall = "CRC: " + std::to_string ((int8_t) Image::small().crcBytes()[0]) + "." + std::to_string ((int8_t) Image::small().crcBytes()[1]);
    const char* const passedLine = "Verification passed successfully";

    const CheckCase checkCases[] = {
        { "lateMatchingCrcIsTheAnswer", false, { Reply::imageCrc, Reply::identify }, Kind::finished, UpdateCheck::verified, { crcLineOfSmall } },
        { "lateOtherCrcIsTheAnswer", false, { Reply::otherCrc, Reply::identify }, Kind::finished, UpdateCheck::enciphered, { "CRC: 18.-2" } },
        { "lateZerosFromAUnitThatCompared", false, { Reply::zeroCrc }, Kind::finished, UpdateCheck::verified, { "CRC: 0.0", passedLine } },
        { "identifyAloneMeansNoCheck", false, { Reply::identify }, Kind::finished, UpdateCheck::unverified, {} },
        { "aCrcAfterTheIdentifyAnswerIsNoAnswer", false, { Reply::identify, Reply::otherCrc }, Kind::finished, UpdateCheck::unverified, {} },
        { "nothingStalls", true, {}, Kind::status, {}, {} },
        { "aLateCrcResumesTheStall", true, { Reply::imageCrc }, Kind::finished, UpdateCheck::verified, { crcLineOfSmall } },
        { "aLateIdentifyResumesTheStallUnverified", true, { Reply::identify }, Kind::finished, UpdateCheck::unverified, {} },
        { "aStaleIdentifyRepeatThenTheIdentifysOwnAnswer", false, { Reply::identify, Reply::identify }, Kind::finished, UpdateCheck::unverified, {}, true },
        { "aStaleIdentifyRepeatAloneIsNoAnswer", false, { Reply::identify }, Kind::status, {}, { noResponseLine }, true },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, UnansweredCheck, ::testing::ValuesIn (checkCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct ChecksumCase
    {
        const char* name;
        Bytes data;   // behind the code
        std::optional<uint16_t> figure;   // the image's device figure, if it has one
        Kind ending;
        UpdateCheck check;                // of a finished run
        std::vector<std::string> lines;   // from the answer on
    };

    void PrintTo (const ChecksumCase& c, std::ostream* os) { *os << c.name; }

    class ChecksumAnswer : public ::testing::TestWithParam<ChecksumCase>
    {};

    TEST_P (ChecksumAnswer, IsShownAsSignedBytesProvesOnlyAgainstAFigureAndRefusesOnlyWithOne)
    {
        const auto& c = GetParam();
        Drive drive (Image::small(), Image::small(), {}, c.figure);
        drive.unit.checksum = c.data;
        drive.open();
        ASSERT_TRUE (drive.runToEnd());   // an answer that is no answer waits out the check's attempts

        ASSERT_NE (drive.ending(), nullptr);
        EXPECT_EQ (drive.ending()->kind, c.ending);
        const auto lines = drive.lines();
        const auto checking = std::find (lines.begin(), lines.end(), UpdateProtocol::checkingLine);
        ASSERT_NE (checking, lines.end()) << "the check is a step of its own";
        EXPECT_EQ (std::vector<std::string> (checking + 1, lines.end()), c.lines);
        EXPECT_EQ (drive.sent (BootCommand::startApplication), c.ending == Kind::finished ? 1 : 0);

        if (c.ending == Kind::finished)
        {
            EXPECT_EQ (drive.ending()->check, c.check);
        }

        // A unit that compares for itself is sent the figure that holds for it.
        const auto check = std::find_if (drive.unit.requests.begin(), drive.unit.requests.end(),
                                         [] (const auto& r) { return r.payload[0] == code (BootCommand::readChecksum); });
        ASSERT_NE (check, drive.unit.requests.end());
        const auto& request = check->payload;
        const auto expected = c.figure.value_or ((uint16_t) (Image::small().crcBytes()[0] | (Image::small().crcBytes()[1] << 8)));
        EXPECT_EQ (Bytes (request.end() - 2, request.end()), (Bytes { (uint8_t) expected, (uint8_t) (expected >> 8) }));
    }

    constexpr uint16_t figure = 0x4242;

    const ChecksumCase checksumCases[] = {
        // With no figure for the unit, an answer that is not the image's own CRC proves nothing
        // either way: a unit that deciphers what it writes answers so when all is well.
        { "otherCrcWithoutAFigure", { 0x12, 0xfe }, std::nullopt, Kind::finished, UpdateCheck::enciphered, { "CRC: 18.-2" } },
        { "otherCrcAgainstAFigure", { 0x12, 0xfe }, figure, Kind::verificationFailed, {}, { "CRC: 18.-2", UpdateProtocol::verificationFailedLine } },
        { "theFigure", { 0x42, 0x42 }, figure, Kind::finished, UpdateCheck::verified, { "CRC: 66.66" } },
        { "theImagesOwnBesideAFigure", { Image::small().crcBytes()[0], Image::small().crcBytes()[1] }, figure, Kind::finished, UpdateCheck::verified, { crcLineOfSmall } },
        { "zerosFromAUnitThatCompared", { 0, 0 }, std::nullopt, Kind::finished, UpdateCheck::verified, { "CRC: 0.0", passedLine } },
        { "matchWithAByteMore", { Image::small().crcBytes()[0], Image::small().crcBytes()[1], 0x99 }, std::nullopt, Kind::finished, UpdateCheck::verified, { crcLineOfSmall } },
        // An answer with no CRC answers nothing: a unit that never gives one ends as one
        // without the check, with a figure or not.
        { "noDataWithoutAFigure", {}, std::nullopt, Kind::finished, UpdateCheck::unverified, {} },
        { "noDataAgainstAFigure", {}, figure, Kind::finished, UpdateCheck::unverified, {} },
        { "oneByteAgainstAFigure", { 0x00 }, figure, Kind::finished, UpdateCheck::unverified, {} },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, ChecksumAnswer, ::testing::ValuesIn (checksumCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST (StrayAnswers, OfAnotherCodeLeaveTheAwaitedRequestItsAttempts)
    {
        const Timing awaited[] = {
            { "identify", BootCommand::identify, 30, 200 },
            { "erase", BootCommand::erase, 3, 5000 },
            { "program", BootCommand::writeRecords, 3, 5000 },
            { "checksum", BootCommand::readChecksum, 3, 2000 },
        };
        // Code 0 is no request's, with and without the bytes of a model pair behind it.
        const Bytes strays[] = { { 0x00 }, { 0x00, 4, 1 }, { 0x06 }, { 0xff, 4, 1 }, { 1, 4, 1 }, { 2 }, { 3 }, { 4, 0x12, 0xfe }, { 5 } };

        for (const auto& t : awaited)
        {
            for (const auto& stray : strays)
            {
                if (stray[0] == code (t.command))
                    continue;

                SCOPED_TRACE (std::string (t.name) + " awaited, stray code " + std::to_string (stray[0]));
                Drive drive;
                drive.unit.answers = [&] (uint8_t command, int) { return command != code (t.command); };
                drive.open();
                ASSERT_EQ (drive.sent (t.command), 1);
                const auto eventsBefore = drive.events.size();
                const auto phase = drive.protocol.getPhase();

                drive.answer (stray);

                // A CRC is shown wherever it comes from; nothing else happens.
                for (auto e = drive.events.begin() + (long) eventsBefore; e != drive.events.end(); ++e)
                    EXPECT_TRUE (e->kind == Kind::status && stray[0] == code (BootCommand::readChecksum)) << (int) e->kind;

                EXPECT_EQ (drive.protocol.getPhase(), phase);
                drive.wait (t.timeoutMs);
                EXPECT_EQ (drive.sent (t.command), 1);
                drive.wait (1);
                EXPECT_EQ (drive.sent (t.command), 2) << "the request is still awaited, its attempts as they were";
            }
        }
    }

    TEST (UnansweredCheck, ACrcAnswerBeforeTheIdentifyAfterItIsWrittenIsTheAnswer)
    {
        // A figure for the unit, so that a mismatch is refused.
        Drive drive (Image::small(), Image::small(), {}, figure);
        drive.unit.answers = [] (uint8_t command, int nth) { return command != code (BootCommand::readChecksum) && (command != code (BootCommand::identify) || nth == 1); };
        drive.open();
        drive.wait (2001);
        drive.wait (2001);
        ASSERT_EQ (drive.sent (BootCommand::readChecksum), 3);

        // The third attempt's time-out, found by a read: the identify request is offered, not yet written.
        drive.nowMs += 2001;
        drive.readAlone ({ 0 }, 0);
        ASSERT_GT (drive.protocol.pollTransmit().length, 0);

        // A driver that reads once more before it writes: the unit's late CRC, a mismatch.
        drive.answerBeforeTheWrite ({ code (BootCommand::readChecksum), 0x12, 0xfe });
        drive.answer ({ code (BootCommand::identify), 4, 1 });
        drive.wait (0);
        ASSERT_NE (drive.ending(), nullptr);
        EXPECT_EQ (drive.ending()->kind, Kind::verificationFailed);
        EXPECT_EQ (drive.sent (BootCommand::startApplication), 0);
    }

    TEST (StrayAnswers, NoneAnswersARequestBeforeItIsWrittenOrAfterTheRunStalled)
    {
        Drive drive;
        drive.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::erase); };
        drive.protocol.unitOpened (drive.nowMs);

        // Offered, not yet written: its answer cannot have come.
        ASSERT_GT (drive.protocol.pollTransmit().length, 0);
        drive.answerBeforeTheWrite ({ code (BootCommand::identify), 4, 1 });
        EXPECT_EQ (drive.count (Kind::identified), 0);
        EXPECT_EQ (drive.sent (BootCommand::identify), 1) << "written after the read";

        drive.wait (0);
        EXPECT_EQ (drive.count (Kind::identified), 1);
        ASSERT_TRUE (drive.runToEnd());
        ASSERT_EQ (drive.count (Kind::stalled), 1);

        for (const auto& stray : { Bytes { 0x00 }, Bytes { 0x00, 4, 1 }, Bytes { 1, 4, 1 }, Bytes { 3 } })
            drive.answer (stray);

        drive.wait (aMinute);
        EXPECT_EQ (drive.count (Kind::resumed), 0);
        EXPECT_EQ (drive.sent (BootCommand::erase), 3);
        EXPECT_EQ (drive.sent (BootCommand::writeRecords), 0);
    }

    //==============================================================================
    /*  The span in which the computer must stay awake: from the erase request's write until
        the run ends, whichever way it ends. */
    struct StakeCase
    {
        const char* name;
        std::function<void (Drive&)> arrange;
        bool stop;           // the user stops the run once it is under way
        bool erased;         // whether an erase request goes out at all
        bool atStakeAtRest;  // once the run has ended, or waits for nothing more
    };

    void PrintTo (const StakeCase& c, std::ostream* os) { *os << c.name; }

    class FlashAtStake : public ::testing::TestWithParam<StakeCase>
    {};

    TEST_P (FlashAtStake, FromTheEraseRequestsWriteUntilTheRunEnds)
    {
        const auto& c = GetParam();
        Drive drive;
        c.arrange (drive);
        // The identify request and the first erase are answered by the test, one step at a time.
        drive.unit.answers = [previous = drive.unit.answers] (uint8_t command, int nth) {
            return command != code (BootCommand::identify) && ! (command == code (BootCommand::erase) && nth == 1) && previous (command, nth);
        };
        drive.open();
        EXPECT_FALSE (drive.protocol.isFlashAtStake()) << "while identifying";

        // The identify answer puts the erase request out; it is at stake once it is written.
        drive.readAlone (answerReport ({ code (BootCommand::identify), drive.unit.model, drive.unit.variant }));
        EXPECT_FALSE (drive.protocol.isFlashAtStake()) << "before the erase request is written";
        drive.wait (0);
        ASSERT_EQ (drive.sent (BootCommand::erase), c.erased ? 1 : 0);
        EXPECT_EQ (drive.protocol.isFlashAtStake(), c.erased);

        if (c.erased)
            drive.answer ({ code (BootCommand::erase) });

        if (c.stop)
            drive.protocol.stop();

        ASSERT_TRUE (drive.runToEnd());
        EXPECT_EQ (drive.protocol.isFlashAtStake(), c.atStakeAtRest) << drive.lastLine();
        drive.wait (aMinute);
        EXPECT_EQ (drive.protocol.isFlashAtStake(), c.atStakeAtRest) << "it never changes back after the end";
    }

    const StakeCase stakeCases[] = {
        { "upToDate", [] (Drive&) {}, false, true, false },
        { "verificationFailed", [] (Drive& d) { d.unit.checksum = Bytes { 0x12, 0x34 }; }, false, true, false },
        { "startNotWritten", [] (Drive& d) { d.unit.takes = [] (uint8_t command, int) { return command != code (BootCommand::startApplication); }; }, false, true, false },
        // A late answer may still let the run go on: the flash stays at stake until it is closed.
        { "stalled", [] (Drive& d) { d.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::writeRecords); }; }, false, true, true },
        { "stopped", [] (Drive& d) { d.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::writeRecords); }; }, true, true, false },
        { "unsupportedModel", [] (Drive& d) { d.unit.model = 9; }, false, false, false },
    };

    INSTANTIATE_TEST_SUITE_P (Protocol, FlashAtStake, ::testing::ValuesIn (stakeCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST (Stop, SilencesTheRunWhereverItIs)
    {
        Drive drive;
        drive.unit.answers = [] (uint8_t command, int) { return command != code (BootCommand::writeRecords); };
        drive.open();
        drive.wait (5001);   // a repeat falls due
        ASSERT_EQ (drive.sent (BootCommand::writeRecords), 2);

        drive.protocol.stop();
        EXPECT_TRUE (drive.protocol.hasEnded());
        drive.answer ({ code (BootCommand::writeRecords) });
        drive.wait (aMinute);
        EXPECT_EQ (drive.sent (BootCommand::writeRecords), 2);
        EXPECT_TRUE (drive.progress().empty());
        EXPECT_EQ (drive.ending(), nullptr) << "the user stopped it: nobody is told";
    }

    TEST (ImageFaults, EndTheRunBeforeTheEraseWithTheReasonAsItsLine)
    {
        // The second line is no record: the image is refused whole, before the unit is erased.
        const Image broken (testhex::line (testhex::extendedLinearAddress, 0, { 0x1d, 0x00 }) + "garbage\r\n" + testhex::endOfFileLine());
        Drive drive (broken, broken);
        drive.open();

        ASSERT_NE (drive.ending(), nullptr);
        EXPECT_EQ (drive.ending()->kind, Kind::imageRefused);
        EXPECT_TRUE (drive.ending()->line.contains ("line 2")) << drive.ending()->line;
        EXPECT_EQ (drive.sent (BootCommand::erase), 0);
        EXPECT_EQ (drive.sent (BootCommand::writeRecords), 0);
        EXPECT_EQ (drive.sent (BootCommand::startApplication), 0);
    }
}
