#include "bootloader/BootLoader.h"
#include "simulator/SimulatedUnit.h"
#include "tests/support/IntelHex.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OtherCopy.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

/*  The connection on its own, against the simulated unit, with time in the test's hands:
    ticks are delivered and the clock advanced by the test, so time-outs and the search for
    the unit are counted exactly and nothing waits on the real clock. The worker still runs
    in real time; the test waits for what it does, never for a deadline. */
namespace
{
    using simunit::Command;

    const char* const noResponseLine = "There was no response from device";

    // Real time the worker gets to do something it should; reached only when it does not.
    constexpr int workerTimeoutMs = 20000;
    // Real time a check of "nothing happened" grants the worker: ample for tens of passes.
    constexpr int quietMs = 30;
    // A real unit takes seconds to erase. A simulated one that answers at once lets the worker
    // finish a small run, and replace "Erasing...", before the test's next tick.
    constexpr int64_t eraseUs = 100000;

    simunit::Config unitThatErasesInTime()
    {
        simunit::Config config;
        config.eraseUs = eraseUs;
        return config;
    }

    /** Stands in for the wizard and records every call. */
    class RecordingOwner final : public BootLoaderOwner
    {
    public:
        void connectionFailed (const ConnectionFailure& failure) override
        {
            ++failures;
            lastFailure = failure;
        }
        void updateFinished (UpdateCheck check) override
        {
            ++finishes;
            lastCheck = check;
        }

        void verificationFailed() override { ++refusals; }
        void startNotWritten (UpdateCheck) override { ++unstarted; }
        void connectionStalled() override { ++stalls; }
        void connectionResumed() override { ++resumes; }
        void showStatusLine (const juce::String& line) override { lines.add (line); }

        void setProgress (double share) noexcept override
        {
            const std::lock_guard<std::mutex> guard (progressLock);
            progress.push_back (share);
        }

        std::vector<double> progressValues()
        {
            const std::lock_guard<std::mutex> guard (progressLock);
            return progress;
        }

        juce::String lastLine() const { return lines.isEmpty() ? juce::String() : lines[lines.size() - 1]; }

        int failures = 0, finishes = 0, stalls = 0, resumes = 0, refusals = 0, unstarted = 0;
        UpdateCheck lastCheck = UpdateCheck::unverified;
        ConnectionFailure lastFailure;
        juce::StringArray lines;

    private:
        std::mutex progressLock;
        std::vector<double> progress;
    };

    bool waitFor (const std::function<bool()>& condition, int timeoutMs = workerTimeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return condition();

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return true;
    }

    unsigned requests (Command command) { return simunit::summary().requestsFor (command); }

    class Connection : public ::testing::Test
    {
    protected:
        void TearDown() override { connection = nullptr; }

        void start (const simunit::Config& config)
        {
            simunit::configure (config);
            connection = std::make_unique<BootLoader> (&owner, settings());
        }

        ConnectionSettings settings (FirmwareImages images = FirmwareImages::embedded(), Safeguards safeguards = {})
        {
            ConnectionSettings result;
            result.images = images;
            result.clock = time.clock();
            result.lockPrefix = privateUnitLockName();
            result.safeguards = safeguards;
            return result;
        }

        /** Once the worker has opened the unit, ticks until the unit has the identify request,
            as the timer would. Ticks before the unit is open would count down the search. */
        void tickUntilIdentified()
        {
            ASSERT_TRUE (waitFor ([this] { return connection->getUnitSearch() != UnitSearch::searching; }));
            ASSERT_EQ (connection->getUnitSearch(), UnitSearch::opened);
            ASSERT_TRUE (waitFor ([this] { connection->tick(); return requests (Command::identify) >= 1; }));
        }

        /** Ticks while the worker runs, until the condition holds. */
        bool tickUntil (const std::function<bool()>& condition)
        {
            return waitFor ([&] { connection->tick(); return condition(); });
        }

        /** Moves the clock; true when the unit then sees the request again (waiting as long
            as the worker may need). */
        bool attemptAfter (Command command, uint32_t milliseconds)
        {
            const auto before = requests (command);
            time.advance (milliseconds);
            return waitFor ([&] { return requests (command) > before; });
        }

        /** Moves the clock; true when the unit sees no new attempt while the worker has
            time for many passes. */
        bool noAttemptAfter (Command command, uint32_t milliseconds)
        {
            const auto before = requests (command);
            time.advance (milliseconds);
            return ! waitFor ([&] { return requests (command) > before; }, quietMs);
        }

        RecordingOwner owner;
        ManualClock time;
        std::unique_ptr<BootLoader> connection;
    };

    //==============================================================================
    TEST_F (Connection, WithNoUnitTheFortiethTickAndNoEarlierOneReportsFailure)
    {
        simunit::Config config;
        config.unitPresent = false;
        start (config);

        // About 2 s of 50 ms ticks, whatever the constant says.
        for (int tick = 1; tick < 40; ++tick)
        {
            connection->tick();
            ASSERT_EQ (owner.failures, 0) << "tick " << tick;
        }

        connection->tick();
        EXPECT_EQ (owner.failures, 1);

        for (int tick = 0; tick < 40; ++tick)
            connection->tick();

        EXPECT_EQ (owner.failures, 1) << "the search ends once";
        EXPECT_TRUE (owner.lines.isEmpty()) << "the wizard's own \"Connecting...\" stays";
        EXPECT_EQ (simunit::summary().opens, 0u);
    }

    TEST_F (Connection, IdentifyIsSentThirtyTimes200msApartThenTheRunStalls)
    {
        simunit::Config config;
        config.faultsFor (Command::identify).neverAnswer = true;
        start (config);
        tickUntilIdentified();
        EXPECT_EQ (owner.lastLine(), "Checking device...");

        // An attempt falls due when more than 200 ms have passed since the one before.
        for (unsigned attempt = 2; attempt <= 30; ++attempt)
        {
            ASSERT_TRUE (noAttemptAfter (Command::identify, 200)) << "attempt " << attempt << " came early";
            ASSERT_TRUE (attemptAfter (Command::identify, 1)) << "attempt " << attempt << " did not come";
        }

        EXPECT_EQ (requests (Command::identify), 30u);

        time.advance (200);
        connection->tick();
        ASSERT_NE (owner.lastLine(), noResponseLine) << "the last attempt has its 200 ms too";

        time.advance (1);
        ASSERT_TRUE (tickUntil ([this] { return owner.stalls == 1; }));
        EXPECT_EQ (owner.lastLine(), noResponseLine);
        EXPECT_EQ (requests (Command::identify), 30u) << "nothing more is sent";
        EXPECT_EQ (owner.failures, 0) << "the wizard is not told to show RETRY";
    }

    TEST_F (Connection, EraseAndProgramRequestsHaveThreeAttempts5sApart)
    {
        for (const auto command : { Command::erase, Command::writeRecords })
        {
            SCOPED_TRACE (simunit::commandName (command));
            simunit::Config config;
            config.faultsFor (command).neverAnswer = true;
            start (config);
            tickUntilIdentified();
            ASSERT_TRUE (waitFor ([&] { return requests (command) == 1; }));

            for (int attempt = 2; attempt <= 3; ++attempt)
            {
                ASSERT_TRUE (noAttemptAfter (command, 5000));
                ASSERT_TRUE (attemptAfter (command, 1));
            }

            time.advance (5001);
            ASSERT_TRUE (tickUntil ([this] { return owner.lastLine() == noResponseLine; }));
            EXPECT_EQ (requests (command), 3u);
            connection = nullptr;
            owner.lines.clear();
        }
    }

    //==============================================================================
    struct ModelPair
    {
        const char* name;
        uint8_t model, variant;
        uint32_t imageLines;   // 0: not a supported unit
    };

    void PrintTo (const ModelPair& pair, std::ostream* os) { *os << pair.name; }

    class ModelPairs : public Connection,
                       public ::testing::WithParamInterface<ModelPair>
    {};

    TEST_P (ModelPairs, SelectTheImageOrFailAtTheNextTick)
    {
        const auto& pair = GetParam();
        simunit::Config config;
        config.model = { pair.model, pair.variant };
        config.faultsFor (Command::writeRecords).neverAnswer = pair.imageLines == 0;
        start (config);
        tickUntilIdentified();

        if (pair.imageLines == 0)
        {
            ASSERT_TRUE (tickUntil ([this] { return owner.failures == 1; }));
            std::this_thread::sleep_for (std::chrono::milliseconds (quietMs));
            EXPECT_EQ (requests (Command::erase), 0u) << "nothing is erased";
            EXPECT_EQ (simunit::summary().erases, 0u);
            return;
        }

        // The first progress value tells which image was opened: its first pair of lines.
        ASSERT_TRUE (waitFor ([this] { return ! owner.progressValues().empty(); }));
        EXPECT_EQ (owner.progressValues().front(), 2.0 / pair.imageLines);
        EXPECT_EQ (owner.failures, 0);
    }

    const ModelPair modelPairs[] = {
        { "ostrel_4_1", 4, 1, 7389 },
        { "tarvik_5_1", 5, 1, 14059 },
        { "ostrel_4_2", 4, 2, 0 },
        { "tarvik_5_2", 5, 2, 0 },
        { "tarvik_5_0", 5, 0, 0 },
        { "swapped_1_5", 1, 5, 0 },
        { "unknown_6_1", 6, 1, 0 },
        { "zeros_0_0", 0, 0, 0 },
    };

    INSTANTIATE_TEST_SUITE_P (Identify, ModelPairs, ::testing::ValuesIn (modelPairs),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST_F (Connection, AWholeRunReportsProgressOnlyForAcknowledgedLinesAndStartsTheUnitOnce)
    {
        const auto image = testhex::read ({ BinaryData::VH_OC_firmware_1_91_hex, (size_t) BinaryData::VH_OC_firmware_1_91_hexSize });
        start (unitThatErasesInTime());
        tickUntilIdentified();

        // The clock stands still, so no request is ever retried: every exchange is answered.
        ASSERT_TRUE (tickUntil ([this] { return owner.finishes == 1; })) << owner.lastLine();
        EXPECT_EQ (requests (Command::startApplication), 1u) << "written before the end was reported";
        EXPECT_EQ (owner.lastCheck, UpdateCheck::verified);
        std::this_thread::sleep_for (std::chrono::milliseconds (quietMs));

        // One checksum request, as the bootloader's maker's host sends it: the image's span
        // at its KSEG0 address, its length and the CRC expected, each little-endian.
        const auto unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (Command::readChecksum), 1u);
        EXPECT_EQ (simunit::lastRequest (Command::readChecksum),
                   (std::vector<uint8_t> { 0x04, 0x80, 0x91, 0x00, 0x9d, 0x98, 0xca, 0x01, 0x00, 0xc7, 0x1a }));
        EXPECT_EQ (unit.requestsFor (Command::identify), 1u) << "no barrier without a retry";
        EXPECT_EQ (unit.requestsFor (Command::startApplication), 1u);
        EXPECT_EQ (unit.failedWrites, 0u) << "nothing is written after the start request";
        EXPECT_EQ (unit.state, simunit::UnitState::application);
        EXPECT_TRUE (simunit::flash() == image.flash);

        // One value per program answer: the lines of all requests answered so far.
        const auto progress = owner.progressValues();
        ASSERT_EQ (progress.size(), unit.requestsFor (Command::writeRecords));

        for (size_t answer = 0; answer + 1 < progress.size(); ++answer)
            ASSERT_EQ (progress[answer], (double) (2 * (answer + 1)) / (double) image.lines) << "answer " << answer;

        EXPECT_EQ (progress.back(), 1.0);
        // Each tick hands over the latest line only, so "Erasing..." and "Programming..." may
        // be passed over; the last is the unit's CRC (0x1AC7) as signed bytes.
        const juce::StringArray expected { "Checking device...", "Erasing...", "Programming...", "CRC: -57.26" };
        EXPECT_EQ (owner.lines[0], expected[0]);
        EXPECT_EQ (owner.lastLine(), expected[3]);

        for (int i = 1; i < owner.lines.size(); ++i)
            EXPECT_GT (expected.indexOf (owner.lines[i]), expected.indexOf (owner.lines[i - 1])) << owner.lines.joinIntoString ("|");
        EXPECT_EQ (owner.failures + owner.stalls, 0);
    }

    TEST_F (Connection, TheStartRequestGoesOutOnTheVerifiedAnswerAndTheNextTickReportsTheEnd)
    {
        // A tiny image: one pair of records, then the end-of-file record alone.
        const auto text = testhex::line (testhex::extendedLinearAddress, 0, { 0x1d, 0x00 }) + testhex::line (testhex::data, 0x100, testhex::Bytes (16, 0x55)) + testhex::endOfFileLine();
        FirmwareImages images;
        images.ostrel = { text.data(), text.size() };
        simunit::configure (unitThatErasesInTime());
        connection = std::make_unique<BootLoader> (&owner, settings (images));
        tickUntilIdentified();

        // No tick is needed for it: the worker sends it as soon as the check has passed.
        ASSERT_TRUE (waitFor ([] { return requests (Command::startApplication) == 1; }));
        EXPECT_EQ (requests (Command::readChecksum), 1u);
        EXPECT_EQ (owner.finishes, 0);

        connection->tick();   // reports the end
        EXPECT_EQ (owner.finishes, 1);
        EXPECT_EQ (owner.lastCheck, UpdateCheck::verified);

        time.advance (1000);
        std::this_thread::sleep_for (std::chrono::milliseconds (quietMs));
        EXPECT_EQ (requests (Command::startApplication), 1u) << "sent once, never retried";
        EXPECT_EQ (simunit::summary().failedWrites, 0u);
        EXPECT_NE (owner.lastLine(), noResponseLine) << "an unanswered start request is no failure";
    }

    //==============================================================================
    /*  Faults that leave the host and the unit out of step, against both safeguards. A hold
        keeps the unit busy with one request while the test moves the clock past its time-out,
        so the request goes twice and its answer comes twice: the hazard every time, however
        busy the machine. After that the run is driven to its end, the clock moved on only
        while nothing happens. */
    enum class Ending
    {
        verified,     // up to date, the unit's CRC matched
        unverified,   // up to date, the unit never answered the check
        refused       // the flash does not match: not started, RETRY offered
    };

    struct FaultCase
    {
        const char* name;
        std::function<void (simunit::Config&)> arrange;
        Command held = Command::identify;   // identify: nothing held
        unsigned heldRequest = 0;
        Safeguards safeguards;
        Ending ending;
        bool flashRight;
    };

    void PrintTo (const FaultCase& c, std::ostream* os) { *os << c.name; }

    class Faults : public Connection,
                   public ::testing::WithParamInterface<FaultCase>
    {
    protected:
        /** Ticks, moving the clock a time-out on whenever the unit has seen nothing new for
            a while, until the owner hears how the run ended. */
        bool driveToTheEnd()
        {
            constexpr auto quietPeriod = std::chrono::milliseconds (100);
            constexpr uint32_t pastATimeOut = 5001;
            auto lastSeen = activity();
            auto lastChange = std::chrono::steady_clock::now();

            return waitFor ([&] {
                connection->tick();

                if (owner.finishes + owner.refusals + owner.stalls + owner.failures > 0)
                    return true;

                if (const auto now = activity(); now != lastSeen)
                {
                    lastSeen = now;
                    lastChange = std::chrono::steady_clock::now();
                }
                else if (std::chrono::steady_clock::now() - lastChange > quietPeriod)
                {
                    time.advance (pastATimeOut);
                    lastChange = std::chrono::steady_clock::now();
                }

                return false;
            }, 120000);
        }

        static unsigned activity()
        {
            const auto unit = simunit::summary();
            unsigned total = unit.badCrcFrames + unit.answersSent;

            for (auto count : unit.requests)
                total += count;

            return total;
        }
    };

    TEST_P (Faults, NeverCallAWrongFlashUpToDate)
    {
        const auto& c = GetParam();
        const auto image = testhex::read ({ BinaryData::VH_OC_firmware_1_91_hex, (size_t) BinaryData::VH_OC_firmware_1_91_hexSize });
        simunit::Config config = unitThatErasesInTime();
        c.arrange (config);

        if (c.heldRequest > 0)
            config.faultsFor (c.held).holdRequest = (int) c.heldRequest;

        simunit::configure (config);
        connection = std::make_unique<BootLoader> (&owner, settings (FirmwareImages::embedded(), c.safeguards));
        tickUntilIdentified();

        if (c.heldRequest > 0)
        {
            ASSERT_TRUE (waitFor ([&] { return requests (c.held) == c.heldRequest; }));
            ASSERT_TRUE (attemptAfter (c.held, 5001)) << "the held request goes again";
            simunit::release();
        }

        ASSERT_TRUE (driveToTheEnd()) << owner.lastLine();
        std::this_thread::sleep_for (std::chrono::milliseconds (quietMs));
        const auto unit = simunit::summary();

        EXPECT_EQ (owner.stalls + owner.failures, 0) << owner.lastLine();
        EXPECT_EQ (owner.finishes, c.ending == Ending::refused ? 0 : 1);
        EXPECT_EQ (owner.refusals, c.ending == Ending::refused ? 1 : 0);
        EXPECT_EQ (unit.requestsFor (Command::startApplication), c.ending == Ending::refused ? 0u : 1u);
        EXPECT_EQ (unit.state, c.ending == Ending::refused ? simunit::UnitState::updateMode : simunit::UnitState::application);
        EXPECT_EQ (simunit::flash() == image.flash, c.flashRight) << simunit::summaryText();

        if (c.ending == Ending::refused)
            EXPECT_EQ (owner.lastLine(), BootLoader::verificationFailedLine);
        else
            EXPECT_EQ (owner.lastCheck, c.ending == Ending::verified ? UpdateCheck::verified : UpdateCheck::unverified);
    }

    constexpr uint32_t ostrelByte = 0x1d00a000;   // written by the Ostrel image
    constexpr unsigned lostProgramRequest = 600;   // its lines hold data: a loss shows in the flash

    void loseAProgramRequest (simunit::Config& config) { config.faultsFor (Command::writeRecords).loseRequest = lostProgramRequest; }

    const FaultCase faultCases[] = {
        { "slowEraseThenALostProgramRequest", loseAProgramRequest, Command::erase, 1, {}, Ending::verified, true },
        { "programRequestOutlastsItsTimeOutThenOneIsLost", loseAProgramRequest, Command::writeRecords, 10, {}, Ending::verified, true },
        { "aLostRequestAlone", loseAProgramRequest, Command::identify, 0, {}, Ending::verified, true },
        { "aUnitThatNeverAnswersTheCheck", [] (auto& c) { c.faultsFor (Command::readChecksum).neverAnswer = true; }, Command::identify, 0, {}, Ending::unverified, true },
        { "aUnitThatChecksItself", [] (auto& c) { c.checksumChecks = true; }, Command::identify, 0, {}, Ending::verified, true },
        { "aFlashThatKeepsOneBitWrong", [] (auto& c) { c.flashFault = { ostrelByte, 0x01 }; }, Command::identify, 0, {}, Ending::refused, false },
        // Each safeguard alone catches the hazard; without both, it is real.
        { "withoutTheBarrierVerificationRefuses", loseAProgramRequest, Command::writeRecords, 10, { false, true }, Ending::refused, false },
        { "withoutVerificationTheBarrierKeepsTheFlashRight", loseAProgramRequest, Command::writeRecords, 10, { true, false }, Ending::unverified, true },
        { "withoutEitherAWrongFlashIsCalledUpToDate", loseAProgramRequest, Command::writeRecords, 10, { false, false }, Ending::unverified, false },
    };

    INSTANTIATE_TEST_SUITE_P (Safeguards, Faults, ::testing::ValuesIn (faultCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
