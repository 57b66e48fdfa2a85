#include "bootloader/BootLoader.h"
#include "simulator/SimulatedUnit.h"
#include "tests/support/HeardEvents.h"
#include "tests/support/IntelHex.h"
#include "tests/support/LeftWorkers.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OtherCopy.h"
#include "tests/support/RunThread.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/StandInLogind.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <thread>

/*  The connection as the adapter between the update's protocol and the unit: a real worker
    thread against the simulated unit, and the owner's calls as its timer makes them. The
    protocol's own rules (attempts, time-outs, the barrier, the check) are tested on a virtual
    clock in tests/protocol; here the clock stands still unless a test moves it, ticks are
    delivered by the test, and the test waits for what the worker does, never for a time. */
namespace
{
    using simunit::Command;

    // Real time the worker gets to do something it should; reached only when it does not.
    constexpr int workerTimeoutMs = 20000;
    // A real unit takes seconds to erase. A simulated one that answers at once lets the worker
    // finish a small run, and replace "Erasing...", before the test's next tick.
    constexpr int64_t eraseUs = 100000;
    // A call the simulated unit holds back beyond any test's patience: only simunit::endBlocks() ends it.
    constexpr int heldMs = 600 * 1000;

    simunit::Config unitThatErasesInTime()
    {
        simunit::Config config;
        config.eraseUs = eraseUs;
        return config;
    }

    using Kind = RunEvent::Kind;

    bool waitFor (const std::function<bool()>& condition, int timeoutMs = workerTimeoutMs)
    {
        return waitUntil (condition, timeoutMs);
    }

    unsigned requests (Command command) { return simunit::summary().requestsFor (command); }

    class Connection : public ::testing::Test
    {
    protected:
        // No test meets the machine's own logind: the lock against sleep finds no bus at all
        // unless a test hands in a bus of its own.
        void SetUp() override { ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", PrivateBus::nowhere, 1); }
        void TearDown() override
        {
            // A worker let go may still be in its last call, on this test's clock: it is waited
            // for before the clock goes.
            connection = nullptr;
            EXPECT_TRUE (turn->waitForWorkers (LeftWorkers::patienceMs)) << "a connection's worker never came out";
        }

        void start (const simunit::Config& config, FirmwareImages images = FirmwareImages::embedded(), Safeguards safeguards = {},
                    bool identifyOnly = false)
        {
            simunit::configure (config);
            connection = std::make_unique<BootLoader> (&owner, settingsFor (images, safeguards, identifyOnly));
        }

        ConnectionSettings settingsFor (FirmwareImages images = FirmwareImages::embedded(), Safeguards safeguards = {}, bool identifyOnly = false)
        {
            ConnectionSettings settings;
            settings.hidapiTurn = turn;
            settings.images = images;
            settings.clock = time.clock();
            settings.lockPrefix = privateUnitLockName();
            settings.safeguards = safeguards;
            settings.identifyOnly = identifyOnly;
            // Beside the test, never among the user's own records.
            settings.record.folder = juce::File::getCurrentWorkingDirectory().getChildFile ("run-records");
            return settings;
        }

        // The connection's and the run's, whose workers the test may wait for.
        const std::shared_ptr<HidapiTurn> turn = LeftWorkers::newTurn();

        /** One tick of the connection's timer, as the message thread would deliver it. */
        void tick()
        {
            owner.setMark (++ticks);

            if (connection != nullptr)
                connection->tick();
        }

        /** Waits until the worker's search for the unit has ended: a tick before that would
            count down a search still under way. */
        UnitSearch searchEnded()
        {
            waitFor ([this] { return connection->getUnitSearch() != UnitSearch::searching; });
            return connection->getUnitSearch();
        }

        /** Ticks while the worker runs, until the condition holds. */
        bool tickUntil (const std::function<bool()>& condition)
        {
            return waitFor ([&] { tick(); return condition(); });
        }

        /** Moves the clock; true when the unit then sees the request again (waiting as long
            as the worker may need). */
        bool attemptAfter (Command command, uint32_t milliseconds)
        {
            const auto before = requests (command);
            time.advance (milliseconds);
            return waitFor ([&] { return requests (command) > before; });
        }

        /** Ticks, moving the clock a time-out on whenever the unit has seen nothing new for
            a while, until the condition holds. */
        bool driveUntil (const std::function<bool()>& condition)
        {
            constexpr auto quietPeriod = std::chrono::milliseconds (100);
            constexpr uint32_t pastATimeOut = 5001;
            auto lastSeen = activity();
            auto lastChange = std::chrono::steady_clock::now();

            return waitFor ([&] {
                tick();

                if (condition())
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
            },
                            120000);
        }

        static unsigned activity()
        {
            const auto unit = simunit::summary();
            unsigned total = unit.badCrcFrames + unit.answersSent;

            for (auto count : unit.requests)
                total += count;

            return total;
        }

        RecordingOwner owner;
        int ticks = 0;   // the connection's ticks so far
        ManualClock time;
        std::unique_ptr<BootLoader> connection;
    };

    //==============================================================================
    struct SearchCase
    {
        const char* name;
        std::function<void (simunit::Config&)> arrange;
        bool otherCopy;
        UnitSearch search;
        ConnectionFailure::Reason reason;
    };

    void PrintTo (const SearchCase& c, std::ostream* os) { *os << c.name; }

    class UnitSearches : public Connection,
                         public ::testing::WithParamInterface<SearchCase>
    {};

    TEST_P (UnitSearches, EndWithTheFortiethTickAndNoEarlierOneSayingWhy)
    {
        const auto& c = GetParam();
        std::unique_ptr<OtherCopy> other;

        if (c.otherCopy)
        {
            other = std::make_unique<OtherCopy>();
            ASSERT_EQ (other->answer, "held");
        }

        simunit::Config config;
        c.arrange (config);
        start (config);
        ASSERT_EQ (searchEnded(), c.search);

        // About 2 s of 50 ms ticks, whatever the constant says.
        for (int tick = 1; tick < 40; ++tick)
        {
            this->tick();
            ASSERT_TRUE (owner.size() == 0) << "tick " << tick;
        }

        tick();
        ASSERT_EQ (owner.count (Kind::connectionFailed), 1);
        EXPECT_EQ (owner.ending(), RunEnding::failed (c.reason));

        for (int tick = 0; tick < 40; ++tick)
            this->tick();

        EXPECT_EQ (owner.size(), 1u) << "the search ends once, and nothing follows";
        EXPECT_EQ (simunit::summary().opens, 0u);
    }

    const SearchCase searchCases[] = {
        { "noUnit", [] (auto& c) { c.unitPresent = false; }, false, UnitSearch::noUnit, ConnectionFailure::Reason::noUnit },
        { "notOpenable", [] (auto& c) { c.openFails = true; }, false, UnitSearch::notOpenable, ConnectionFailure::Reason::notOpenable },
        { "inUse", [] (auto&) {}, true, UnitSearch::inUse, ConnectionFailure::Reason::inUse },
    };

    INSTANTIATE_TEST_SUITE_P (Search, UnitSearches, ::testing::ValuesIn (searchCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    // An open that outlasts the deadline (a busy udev, a hub still enumerating): the owner hears
    // "no unit" and the unit hears nothing, or the open came in time and the run ends up to
    // date. Never both.
    TEST_F (Connection, AnOpenOutlastingTheDeadlineEitherFailsUntouchedOrRunsToTheEnd)
    {
        constexpr int slowOpenMs = 2600;
        auto config = unitThatErasesInTime();
        config.openMs = slowOpenMs;
        start (config);
        // The deadline is to come while the worker is inside the open.
        ASSERT_TRUE (waitFor ([] { return simunit::summary().opensBegun == 1; }));

        for (int tick = 0; tick < BootLoader::connectTicks && owner.count (Kind::connectionFailed) == 0; ++tick)
            this->tick();

        if (owner.count (Kind::connectionFailed) == 0)
        {
            // Only a test thread starved for the whole open gets here: the run must then go on.
            ASSERT_EQ (connection->getUnitSearch(), UnitSearch::opened);
            ASSERT_TRUE (tickUntil ([this] { return owner.count (Kind::finished) == 1; })) << owner.lastLine();
            return;
        }

        EXPECT_EQ (owner.ending(), RunEnding::failed (ConnectionFailure::Reason::noUnit));
        ASSERT_TRUE (waitFor ([this] { return connection->hasLeftHidapi(); }));
        EXPECT_EQ (connection->getUnitSearch(), UnitSearch::givenUp);

        for (int tick = 0; tick < 40; ++tick)
            this->tick();

        const auto unit = simunit::summary();
        EXPECT_EQ (std::accumulate (unit.requests.begin(), unit.requests.end(), 0u), 0u) << simunit::summaryText();
        EXPECT_EQ (unit.opens, unit.closes) << "a unit opened too late is closed again";
        EXPECT_EQ (owner.size(), 1u) << "the owner hears the failure, and nothing after it";
    }

    TEST_F (Connection, AnOpenEndingBeforeTheFortiethTickRunsToTheEnd)
    {
        auto config = unitThatErasesInTime();
        config.openMs = 200;
        start (config);

        for (int tick = 1; tick < BootLoader::connectTicks; ++tick)
            this->tick();

        ASSERT_EQ (searchEnded(), UnitSearch::opened);
        ASSERT_TRUE (tickUntil ([this] { return owner.count (Kind::finished) == 1; })) << owner.lastLine();
        EXPECT_EQ (owner.count (Kind::connectionFailed), 0);
    }

    //==============================================================================
    /*  The run as the command line drives it: an UpdateRun on a thread of the test's, with no
        ticks and no deadline for the search; the command line's stops are requestStop(). */
    class DirectRun : public Connection
    {
    protected:
        void TearDown() override
        {
            // A test that failed while the unit held a call back must not wait for it here.
            simunit::endBlocks();
            run = nullptr;
            Connection::TearDown();
        }

        void startRun (const simunit::Config& config, bool identifyOnly = false)
        {
            simunit::configure (config);
            run = std::make_unique<RunThread> (settingsFor (FirmwareImages::embedded(), {}, identifyOnly));
            run->start (sink);
        }

        /** True once run() has returned (waiting as long as the worker may need). */
        bool returned() { return waitFor ([this] { return run->hasReturned(); }); }

        /** What the sink does on the run's thread as each event comes: the command line's reactions. */
        std::function<void (const RunEvent&)> reaction;
        RecordingSink sink { [this] (const RunEvent& event) {
            if (reaction != nullptr)
                reaction (event);
        } };
        std::unique_ptr<RunThread> run;
    };

    // What the command line does once the unit stops answering: the run stops where it is,
    // says so as its one ending, and nothing reaches the unit after the stall.
    TEST_F (DirectRun, AStallGivenUpOnEndsTheRunThereAndNothingIsWrittenAfterIt)
    {
        auto config = unitThatErasesInTime();
        config.faultsFor (Command::identify).neverAnswer = true;
        std::atomic<unsigned> writtenAtTheStall { 0 };
        reaction = [&] (const RunEvent& event) {
            if (event.kind == Kind::stalled)
            {
                writtenAtTheStall = requests (Command::identify);
                (*run)->requestStop (UpdateRun::StopCause::owner);
            }
        };
        startRun (config);

        ASSERT_TRUE (driveUntil ([this] { return sink.hasEnded(); })) << sink.lastLine();
        ASSERT_TRUE (returned());
        EXPECT_TRUE (sink.endedOnceAndLast());
        EXPECT_EQ (sink.ending(), RunEnding::stopped (false));
        EXPECT_TRUE (sink.endingEvent()->wasStalled);
        EXPECT_FALSE (sink.endingEvent()->stoppedByUser);
        EXPECT_EQ (sink.count (Kind::stalled), 1);

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (Command::identify), (unsigned) UpdateProtocol::identifyTiming.attempts);
        EXPECT_EQ (unit.requestsFor (Command::identify), writtenAtTheStall.load()) << "written after the stall";
        EXPECT_EQ (unit.opens, 1u);
        EXPECT_EQ (unit.closes, 1u);
        EXPECT_TRUE ((*run)->hasLeftHidapi());
    }

    // Let go between two attempts, with the clock standing still: a run that waited for its
    // time-out would never return.
    TEST_F (DirectRun, LetGoMidRequestItReturnsAtOnceAndSaysWhereItStopped)
    {
        auto config = unitThatErasesInTime();
        config.faultsFor (Command::identify).neverAnswer = true;
        startRun (config);
        ASSERT_TRUE (waitFor ([this] { return (*run)->getUnitSearch() == UnitSearch::opened; }));

        for (unsigned attempt = 1; attempt < 3; ++attempt)
            ASSERT_TRUE (attemptAfter (Command::identify, UpdateProtocol::identifyTiming.timeoutMs + 1u));

        (*run)->requestStop (UpdateRun::StopCause::owner);
        ASSERT_TRUE (returned());
        EXPECT_EQ (requests (Command::identify), 3u);
        EXPECT_TRUE (sink.endedOnceAndLast());
        EXPECT_EQ (sink.ending(), RunEnding::stopped (false));
        EXPECT_FALSE (sink.endingEvent()->wasStalled);
        EXPECT_FALSE (sink.endingEvent()->stoppedByUser);
        EXPECT_EQ (simunit::summary().closes, 1u);
    }

    // The user's stop comes as the start request goes out: the run had finished by then, and
    // says so, not that it was stopped.
    TEST_F (DirectRun, AnEndingReachedBeforeTheStopTookEffectStands)
    {
        reaction = [this] (const RunEvent& event) {
            if (event.kind == Kind::requestWritten && event.exchange.code == (uint8_t) BootCommand::startApplication)
                (*run)->requestStop (UpdateRun::StopCause::user);
        };
        startRun (unitThatErasesInTime());

        ASSERT_TRUE (returned());
        EXPECT_TRUE (sink.endedOnceAndLast());
        EXPECT_EQ (sink.ending(), RunEnding::finished (UpdateCheck::verified));
        EXPECT_EQ (simunit::summary().state, simunit::UnitState::application);
    }

    // The user's stop while the bus holds a write back after the erase: the stop is the run's
    // ending at once, to the sink and as the record's last line, while the write is still
    // held. A run that waited the write out before it looked at the stop would say nothing
    // until the test lets the write go.
    TEST_F (DirectRun, AStopDuringAHeldWriteEndsTheRunBeforeTheWriteLetsGo)
    {
        std::atomic<unsigned> writesBeforeTheHold { 0 };
        reaction = [&] (const RunEvent& event) {
            if (event.kind == Kind::requestWritten && event.exchange.code == (uint8_t) BootCommand::erase)
            {
                writesBeforeTheHold = simunit::summary().writesBegun;
                simunit::blockInputOutput (heldMs, 0);
            }
        };
        startRun (unitThatErasesInTime());
        ASSERT_TRUE (waitFor ([&] { return writesBeforeTheHold > 0 && simunit::summary().writesBegun > writesBeforeTheHold; }));

        (*run)->requestStop (UpdateRun::StopCause::user);
        EXPECT_TRUE (sink.hasEnded()) << "the stop waited for the held write";
        EXPECT_EQ (sink.ending(), RunEnding::stopped (true));
        ASSERT_TRUE (sink.endingEvent().has_value());
        EXPECT_TRUE (sink.endingEvent()->stoppedByUser);

        const auto record = (*run)->getRecordFile();
        const auto endsWithTheStop = [&record] {
            juce::StringArray lines;
            record.readLines (lines);
            lines.removeEmptyStrings();
            return ! lines.isEmpty() && lines[lines.size() - 1].contains (" end stopped by the user after the erase");
        };
        EXPECT_TRUE (waitFor (endsWithTheStop)) << record.loadFileAsString();
        EXPECT_EQ (simunit::summary().blocksEnded, 0u) << "the write was let go before the checks";

        simunit::endBlocks();
        ASSERT_TRUE (returned());
        EXPECT_TRUE (sink.endedOnceAndLast());
        EXPECT_TRUE (endsWithTheStop()) << "nothing follows the ending in the record";
        const auto unit = simunit::summary();
        EXPECT_EQ (unit.writesBegun, writesBeforeTheHold + 1) << "written after the stop";
        EXPECT_EQ (unit.closes, 1u);
        EXPECT_EQ (unit.state, simunit::UnitState::updateMode);
    }

    // Stopped while the open is slow, the run says so at once, and the unit it opens late
    // is closed with nothing written.
    TEST_F (DirectRun, AStopDuringASlowOpenEndsTheRunBeforeTheOpenEnds)
    {
        auto config = unitThatErasesInTime();
        config.openMs = heldMs;
        startRun (config);
        ASSERT_TRUE (waitFor ([] { return simunit::summary().opensBegun == 1; }));

        (*run)->requestStop (UpdateRun::StopCause::user);
        EXPECT_EQ (sink.ending(), RunEnding::stopped (false));
        EXPECT_EQ (simunit::summary().blocksEnded, 0u);

        simunit::endBlocks();
        ASSERT_TRUE (returned());
        EXPECT_TRUE (sink.endedOnceAndLast());
        const auto unit = simunit::summary();
        EXPECT_EQ (unit.closes, unit.opens);
        EXPECT_EQ (std::accumulate (unit.requests.begin(), unit.requests.end(), 0u), 0u) << simunit::summaryText();
    }

    struct RunSearchCase
    {
        const char* name;
        std::function<void (simunit::Config&)> arrange;
        bool otherCopy;
        RunEnding ending;
    };

    void PrintTo (const RunSearchCase& c, std::ostream* os) { *os << c.name; }

    class RunSearches : public DirectRun,
                        public ::testing::WithParamInterface<RunSearchCase>
    {};

    // The command line has no deadline for the search: a failure ends the run at once, and a
    // slow open is waited for.
    TEST_P (RunSearches, EndOnceWithNoDeadline)
    {
        const auto& c = GetParam();
        std::unique_ptr<OtherCopy> other;

        if (c.otherCopy)
        {
            other = std::make_unique<OtherCopy>();
            ASSERT_EQ (other->answer, "held");
        }

        auto config = unitThatErasesInTime();
        c.arrange (config);
        startRun (config);

        ASSERT_TRUE (returned());
        EXPECT_TRUE (sink.endedOnceAndLast());
        EXPECT_EQ (sink.ending(), c.ending);
        EXPECT_TRUE ((*run)->hasLeftHidapi());

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.opens, unit.closes);
        EXPECT_EQ (unit.state, c.ending.kind == Kind::finished ? simunit::UnitState::application : simunit::UnitState::updateMode);
    }

    const RunSearchCase runSearchCases[] = {
        { "noUnit", [] (auto& c) { c.unitPresent = false; }, false, RunEnding::failed (ConnectionFailure::Reason::noUnit) },
        { "notOpenable", [] (auto& c) { c.openFails = true; }, false, RunEnding::failed (ConnectionFailure::Reason::notOpenable) },
        { "inUse", [] (auto&) {}, true, RunEnding::failed (ConnectionFailure::Reason::inUse) },
        // Past the window's 2 s deadline.
        { "anOpenOf2600Ms", [] (auto& c) { c.openMs = 2600; }, false, RunEnding::finished (UpdateCheck::verified) },
    };

    INSTANTIATE_TEST_SUITE_P (Search, RunSearches, ::testing::ValuesIn (runSearchCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct IdentifyCase
    {
        const char* name;
        uint8_t model, variant;
        RunEnding ending;
    };

    void PrintTo (const IdentifyCase& c, std::ostream* os) { *os << c.name; }

    class IdentifyOnly : public DirectRun,
                         public ::testing::WithParamInterface<IdentifyCase>
    {
    protected:
        /** The pair the ending carries. */
        static std::array<uint8_t, 2> pairOf (const RunEvent& ending)
        {
            if (ending.kind == Kind::connectionFailed)
                return { ending.failure.model, ending.failure.variant };

            return { ending.model, ending.variant };
        }
    };

    // Asking a unit its model is a run like any other: it ends once, with the answer, through
    // either driver, and nothing is erased.
    TEST_P (IdentifyOnly, EndsOnceWithTheAnswerThroughEitherDriver)
    {
        const auto& c = GetParam();
        const std::array<uint8_t, 2> pair { c.model, c.variant };
        auto config = unitThatErasesInTime();
        config.model = pair;
        startRun (config, true);

        ASSERT_TRUE (returned());
        EXPECT_TRUE (sink.endedOnceAndLast());
        EXPECT_EQ (sink.ending(), c.ending);
        EXPECT_EQ (pairOf (*sink.endingEvent()), pair);
        EXPECT_EQ (sink.count (Kind::identified), 0) << "the pair comes once, with the ending";
        run = nullptr;

        simunit::configure (config);
        connection = std::make_unique<BootLoader> (&owner, settingsFor (FirmwareImages::embedded(), {}, true));
        ASSERT_TRUE (tickUntil ([this] { return owner.hasEnded(); }));

        for (int tick = 0; tick < 10; ++tick)
            this->tick();

        EXPECT_EQ (owner.endings(), 1);
        EXPECT_TRUE (owner.endedOnceAndLast());
        EXPECT_EQ (owner.ending(), c.ending);
        EXPECT_EQ (pairOf (*owner.endingEvent()), pair);
        EXPECT_EQ (requests (Command::erase), 0u);
    }

    const IdentifyCase identifyCases[] = {
        { "ostrel", 4, 1, RunEnding::only (Kind::modelAnswered) },
        { "tarvik", 5, 1, RunEnding::only (Kind::modelAnswered) },
        { "unsupported", 4, 2, RunEnding::failed (ConnectionFailure::Reason::unsupportedModel) },
    };

    INSTANTIATE_TEST_SUITE_P (Run, IdentifyOnly, ::testing::ValuesIn (identifyCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct Model
    {
        const char* name;
        uint8_t model;
        const char* image;
        int imageSize;
        const char* crcLine;   // the unit's CRC of the image, as signed bytes
        const char* version;   // the firmware's, as its changelog numbers it
    };

    void PrintTo (const Model& model, std::ostream* os) { *os << model.name; }

    class WholeRun : public Connection,
                     public ::testing::WithParamInterface<Model>
    {};

    TEST_P (WholeRun, EndsVerifiedWithTheFlashRightAndTellsTheOwnerInOrder)
    {
        const auto& m = GetParam();
        const auto image = testhex::read ({ m.image, (size_t) m.imageSize });
        auto config = unitThatErasesInTime();
        config.model = { m.model, 1 };
        start (config);
        ASSERT_EQ (searchEnded(), UnitSearch::opened);

        // The clock stands still, so no request is ever repeated: every exchange is answered.
        ASSERT_TRUE (tickUntil ([this] { return owner.count (Kind::finished) == 1; })) << owner.lastLine();
        EXPECT_EQ (owner.ending(), RunEnding::finished (UpdateCheck::verified));

        for (int tick = 0; tick < 10; ++tick)
            this->tick();

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (Command::startApplication), 1u);
        EXPECT_EQ (unit.requestsFor (Command::readChecksum), 1u);
        EXPECT_EQ (unit.state, simunit::UnitState::application);
        EXPECT_EQ (unit.totalViolations(), 0u) << simunit::summaryText();
        EXPECT_TRUE (simunit::flash() == image.flash);

        // Every value, in order, and all of them before the end, which comes last of all.
        const auto progress = owner.progressValues();
        ASSERT_EQ (progress.size(), unit.requestsFor (Command::writeRecords));
        EXPECT_EQ (progress.front(), 2.0 / (double) image.lines);
        EXPECT_TRUE (std::is_sorted (progress.begin(), progress.end()));
        EXPECT_EQ (progress.back(), 1.0);
        EXPECT_TRUE (owner.endedOnceAndLast()) << "one ending, last of all";
        const auto identified = owner.first (Kind::identified);
        ASSERT_TRUE (identified.has_value());
        EXPECT_EQ ((std::array<uint8_t, 2> { identified->model, identified->variant }), (std::array<uint8_t, 2> { m.model, 1 }));
        EXPECT_EQ (identified->version, m.version) << "the firmware's own version, as its changelog numbers it";
        EXPECT_EQ (owner.count (Kind::stalled) + owner.count (Kind::connectionFailed) + owner.count (Kind::verificationFailed), 0);

        // Within a tick: the progress values, the model (said before any later line), the
        // latest status line alone, the end.
        const auto rank = [] (const RunEvent& event) {
            switch (event.kind)
            {
                case Kind::progress: return 0;
                case Kind::identified: return 1;
                case Kind::status: return 2;
                default: return event.isEnding() ? 3 : 4;   // nothing else reaches the owner of a clean run
            }
        };
        const auto heard = owner.all();

        for (const auto& h : heard)
            ASSERT_LT (rank (h.event), 4) << "kind " << (int) h.event.kind;

        for (size_t i = 1; i < heard.size(); ++i)
        {
            const auto& previous = heard[i - 1];
            const auto& call = heard[i];
            ASSERT_GE (call.mark, previous.mark);

            if (call.mark == previous.mark)
            {
                ASSERT_TRUE (rank (call.event) > rank (previous.event) || (call.event.kind == Kind::progress && previous.event.kind == Kind::progress))
                    << "tick " << call.mark << ": kind " << (int) call.event.kind << " after " << (int) previous.event.kind;
            }
        }

        // The lines come in the protocol's order, each tick showing the last it took: the
        // unit's open and the identify request go out in one step, so "Device connected" is
        // always passed over, and the unit's CRC is the last line before the end.
        const juce::StringArray protocolLines { "Device connected", "Checking device...", "Erasing...", "Programming...",
                                                UpdateProtocol::checkingLine, m.crcLine };
        const auto lines = owner.lines();
        ASSERT_FALSE (lines.isEmpty());
        EXPECT_GT (protocolLines.indexOf (lines[0]), 0) << lines[0];
        EXPECT_EQ (owner.lastLine(), m.crcLine);

        for (int i = 1; i < lines.size(); ++i)
            EXPECT_GT (protocolLines.indexOf (lines[i]), protocolLines.indexOf (lines[i - 1])) << lines.joinIntoString ("|");
    }

    const Model models[] = {
        { "ostrel", 4, BinaryData::VH_OC_firmware_1_91_hex, BinaryData::VH_OC_firmware_1_91_hexSize, "CRC: -57.26", "1.91" },
        { "tarvik", 5, BinaryData::VH_TC_firmware_1_81_hex, BinaryData::VH_TC_firmware_1_81_hexSize, "CRC: -47.-47", "1.81" },
    };

    INSTANTIATE_TEST_SUITE_P (Models, WholeRun, ::testing::ValuesIn (models),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct Midway
    {
        const char* name;
        std::function<void (simunit::Config&)> arrange;
        std::function<bool()> reached;
    };

    void PrintTo (const Midway& m, std::ostream* os) { *os << m.name; }

    class Destroyed : public Connection,
                      public ::testing::WithParamInterface<Midway>
    {};

    TEST_P (Destroyed, MidRunTheWorkerStopsAndClosesTheUnit)
    {
        auto config = unitThatErasesInTime();
        GetParam().arrange (config);
        start (config);
        ASSERT_TRUE (tickUntil (GetParam().reached));

        // The clock stands still: a worker that waited for an answer or a time-out would
        // never close the unit.
        connection = nullptr;
        EXPECT_TRUE (waitFor ([] { return simunit::summary().closes == 1; })) << "the worker closes the unit on its way out";
        EXPECT_EQ (simunit::summary().opens, 1u);
    }

    const Midway midways[] = {
        { "whileTheUnitErases", [] (auto& c) { c.faultsFor (Command::erase).holdRequest = 1; }, [] { return requests (Command::erase) == 1; } },
        { "whileProgramming", [] (auto&) {}, [] { return requests (Command::writeRecords) >= 20; } },
    };

    INSTANTIATE_TEST_SUITE_P (Run, Destroyed, ::testing::ValuesIn (midways),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    /*  A connection let go while its worker is held inside hidapi, for as long as the test
        likes: the connection is gone without waiting, and the worker, once let go, closes
        the unit having written nothing more. */
    struct HeldCall
    {
        const char* name;
        int simunit::Config::*blockMs;
        unsigned simunit::Summary::*callsBegun;
        unsigned identifiesWritten;   // the held write reaches the unit once it is let go
    };

    void PrintTo (const HeldCall& h, std::ostream* os) { *os << h.name; }

    class LetGo : public Connection,
                  public ::testing::WithParamInterface<HeldCall>
    {};

    TEST_P (LetGo, InsideAHeldCallTheConnectionGoesAtOnce)
    {
        auto config = unitThatErasesInTime();
        config.*GetParam().blockMs = heldMs;
        start (config);
        const auto callsBegun = GetParam().callsBegun;
        ASSERT_TRUE (waitFor ([callsBegun] { return simunit::summary().*callsBegun == 1; }));

        connection = nullptr;
        EXPECT_EQ (simunit::summary().blocksEnded, 0u) << "the connection waited for the held call to end";

        simunit::endBlocks();
        ASSERT_TRUE (turn->waitForWorkers (workerTimeoutMs));
        const auto unit = simunit::summary();
        EXPECT_EQ (unit.opens, 1u);
        EXPECT_EQ (unit.closes, 1u) << "the worker closes the unit on its way out";
        EXPECT_EQ (unit.requestsFor (Command::identify), GetParam().identifiesWritten);
        EXPECT_EQ (std::accumulate (unit.requests.begin(), unit.requests.end(), 0u), GetParam().identifiesWritten) << simunit::summaryText();
        EXPECT_EQ (owner.size(), 0u) << "the owner that let the connection go hears nothing of it";
    }

    const HeldCall heldCalls[] = {
        { "aSlowOpen", &simunit::Config::openMs, &simunit::Summary::opensBegun, 0 },
        { "aHeldWrite", &simunit::Config::writeBlockMs, &simunit::Summary::writesBegun, 1 },
    };

    INSTANTIATE_TEST_SUITE_P (Connection, LetGo, ::testing::ValuesIn (heldCalls),
                              [] (const auto& info) { return std::string (info.param.name); });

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
        unchecked,    // up to date, the unit's CRC was no figure's, and it has none
        refused       // the flash does not match its figure: not started, RETRY offered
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
        bool figure = false;   // the Ostrel image carries its device figure
    };

    void PrintTo (const FaultCase& c, std::ostream* os) { *os << c.name; }

    // The CRC the simulated unit, which stores records as sent, answers for the Ostrel image.
    constexpr uint16_t ostrelFigure = 0x1AC7;

    class Faults : public Connection,
                   public ::testing::WithParamInterface<FaultCase>
    {
    protected:
        /** Until the owner hears how the run ended. */
        bool driveToTheEnd()
        {
            return driveUntil ([this] { return owner.count (Kind::finished) + owner.count (Kind::verificationFailed) + owner.count (Kind::stalled) + owner.count (Kind::connectionFailed) > 0; });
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

        auto images = FirmwareImages::embedded();

        if (c.figure)
            images.ostrel.deviceCrc = ostrelFigure;

        start (config, images, c.safeguards);
        ASSERT_EQ (searchEnded(), UnitSearch::opened);

        if (c.heldRequest > 0)
        {
            ASSERT_TRUE (waitFor ([&] { return requests (c.held) == c.heldRequest; }));
            ASSERT_TRUE (attemptAfter (c.held, 5001)) << "the held request goes again";
            simunit::release();
        }

        ASSERT_TRUE (driveToTheEnd()) << owner.lastLine();
        const auto unit = simunit::summary();

        EXPECT_EQ (owner.count (Kind::stalled) + owner.count (Kind::connectionFailed), 0) << owner.lastLine();
        EXPECT_EQ (owner.count (Kind::finished), c.ending == Ending::refused ? 0 : 1);
        EXPECT_EQ (owner.count (Kind::verificationFailed), c.ending == Ending::refused ? 1 : 0);
        EXPECT_EQ (unit.requestsFor (Command::startApplication), c.ending == Ending::refused ? 0u : 1u);
        EXPECT_EQ (unit.state, c.ending == Ending::refused ? simunit::UnitState::updateMode : simunit::UnitState::application);
        EXPECT_EQ (simunit::flash() == image.flash, c.flashRight) << simunit::summaryText();

        if (c.ending == Ending::refused)
        {
            EXPECT_EQ (owner.lastLine(), BootLoader::verificationFailedLine);
        }

        EXPECT_EQ (owner.ending(), c.ending == Ending::refused    ? RunEnding::only (Kind::verificationFailed)
                                   : c.ending == Ending::verified ? RunEnding::finished (UpdateCheck::verified)
                                   : c.ending == Ending::unchecked ? RunEnding::finished (UpdateCheck::enciphered)
                                                                   : RunEnding::finished (UpdateCheck::unverified));
        EXPECT_EQ (owner.endings(), 1);
    }

    constexpr uint32_t ostrelByte = 0x1d00a000;    // written by the Ostrel image
    constexpr unsigned lostProgramRequest = 600;   // its lines hold data: a loss shows in the flash

    void loseAProgramRequest (simunit::Config& config) { config.faultsFor (Command::writeRecords).loseRequest = lostProgramRequest; }

    const FaultCase faultCases[] = {
        { "slowEraseThenALostProgramRequest", loseAProgramRequest, Command::erase, 1, {}, Ending::verified, true },
        { "programRequestOutlastsItsTimeOutThenOneIsLost", loseAProgramRequest, Command::writeRecords, 10, {}, Ending::verified, true },
        { "aLostRequestAlone", loseAProgramRequest, Command::identify, 0, {}, Ending::verified, true },
        { "aUnitThatNeverAnswersTheCheck", [] (auto& c) { c.faultsFor (Command::readChecksum).neverAnswer = true; }, Command::identify, 0, {}, Ending::unverified, true },
        { "aUnitThatChecksItself", [] (auto& c) { c.checksumChecks = true; }, Command::identify, 0, {}, Ending::verified, true },
        { "aFlashThatKeepsOneBitWrong", [] (auto& c) { c.flashFault = { ostrelByte, 0x01 }; }, Command::identify, 0, {}, Ending::refused, false, true },
        // Without a figure for the unit, a wrong bit cannot be told from a deciphered flash.
        { "aFlashThatKeepsOneBitWrongWithNoFigure", [] (auto& c) { c.flashFault = { ostrelByte, 0x01 }; }, Command::identify, 0, {}, Ending::unchecked, false },
        // Each safeguard alone catches the hazard (verification only against a figure); without both, it is real.
        { "withoutTheBarrierVerificationRefuses", loseAProgramRequest, Command::writeRecords, 10, { false, true }, Ending::refused, false, true },
        { "withoutVerificationTheBarrierKeepsTheFlashRight", loseAProgramRequest, Command::writeRecords, 10, { true, false }, Ending::unverified, true },
        { "withoutEitherAWrongFlashIsCalledUpToDate", loseAProgramRequest, Command::writeRecords, 10, { false, false }, Ending::unverified, false },
    };

    INSTANTIATE_TEST_SUITE_P (Safeguards, Faults, ::testing::ValuesIn (faultCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    /*  The lock that keeps the computer awake, against a stand-in logind on a bus of the
        test's own: taken at the erase, and let go at every ending. */
    class KeptAwake : public Connection
    {
    protected:
        void SetUp() override
        {
            ASSERT_FALSE (bus.getAddress().empty()) << "dbus-daemon did not start";
            ASSERT_TRUE (logind.isServing());
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus.getAddress().c_str(), 1);
        }

        /** Waits until as many locks as asked for have been taken and, if so said, released. */
        bool locksTaken (size_t count, bool released)
        {
            return logind.waitUntil ([&] (const auto& locks) {
                return locks.size() == count && std::all_of (locks.begin(), locks.end(), [&] (const auto& l) { return l.released == released; });
            });
        }

        /** The unit's erase and program requests when the lock was asked for: it shows when it was taken. */
        struct SeenByTheUnit
        {
            unsigned erases, programs;
        };

        /** One blocking lock for each kind, sleep among them, each asked for once the erase
            request had gone out. */
        void expectBlockingLocksAgainstSleep()
        {
            const auto locks = logind.getInhibitors();
            ASSERT_EQ (locks.size(), kinds);
            std::vector<std::string> what;

            for (const auto& lock : locks)
            {
                what.push_back (lock.what);
                EXPECT_EQ (lock.mode, "block");
                EXPECT_EQ (lock.who, "Quelbrin");
                EXPECT_FALSE (lock.why.empty());
            }

            EXPECT_NE (std::find (what.begin(), what.end(), "sleep"), what.end());
            const std::lock_guard<std::mutex> held (seenLock);
            ASSERT_EQ (seen.size(), kinds);

            for (const auto& asked : seen)
                EXPECT_GE (asked.erases, 1u) << "taken before the erase request went out";
        }

        // Sleep, idle and shutdown, each asked for on its own.
        static constexpr size_t kinds = 3;

        PrivateBus bus;
        std::mutex seenLock;
        std::vector<SeenByTheUnit> seen;   // one per lock, under seenLock
        StandInLogind logind { bus.getAddress(), [this] (size_t, const StandInLogind::Inhibitor& call) {
                                  if (call.released)
                                      return;

                                  const std::lock_guard<std::mutex> held (seenLock);
                                  seen.push_back ({ requests (Command::erase), requests (Command::writeRecords) });
                              } };
    };

    TEST_F (KeptAwake, FromTheEraseRequestWhileTheUnitErases)
    {
        auto config = unitThatErasesInTime();
        config.faultsFor (Command::erase).holdRequest = 1;
        start (config);

        // The unit holds the erase: the lock must come while it does, not once writing starts.
        ASSERT_TRUE (locksTaken (kinds, false));
        expectBlockingLocksAgainstSleep();
        EXPECT_EQ (requests (Command::erase), 1u);

        {
            const std::lock_guard<std::mutex> held (seenLock);
            for (const auto& asked : seen)
                EXPECT_EQ (asked.programs, 0u);
        }

        simunit::release();
        ASSERT_TRUE (tickUntil ([this] { return owner.count (Kind::finished) == 1; })) << owner.lastLine();
        EXPECT_TRUE (locksTaken (kinds, true));
    }

    TEST_F (KeptAwake, NeverWhileIdleOrOnlyIdentifying)
    {
        // No unit: the search gives up.
        simunit::Config noUnit;
        noUnit.unitPresent = false;
        start (noUnit);
        ASSERT_EQ (searchEnded(), UnitSearch::noUnit);
        ASSERT_TRUE (tickUntil ([this] { return owner.count (Kind::connectionFailed) == 1; }));
        connection = nullptr;
        owner.clear();

        // The unit says which model it is, and nothing is erased.
        start (unitThatErasesInTime(), FirmwareImages::embedded(), {}, true);
        ASSERT_TRUE (tickUntil ([this] { return owner.hasEnded(); }));
        EXPECT_EQ (owner.first (Kind::modelAnswered).value_or (RunEvent()).model, 4);
        connection = nullptr;
        owner.clear();
        EXPECT_EQ (requests (Command::erase), 0u);

        // A whole run after them: its locks are the only ones, so neither before took any.
        start (unitThatErasesInTime());
        ASSERT_TRUE (tickUntil ([this] { return owner.count (Kind::finished) == 1; })) << owner.lastLine();
        ASSERT_TRUE (locksTaken (kinds, true));
        expectBlockingLocksAgainstSleep();
    }

    TEST_F (KeptAwake, NotWhileStalledAndAgainOnceALateAnswerResumes)
    {
        // The unit holds a program request past all its attempts: the no-response screen.
        auto config = unitThatErasesInTime();
        config.faultsFor (Command::writeRecords).holdRequest = 3;
        simunit::configure (config);
        // A folder of its own: tests side by side prune the shared one.
        const juce::TemporaryFile records;
        auto settings = settingsFor();
        settings.record.folder = records.getFile();
        connection = std::make_unique<BootLoader> (&owner, settings);
        ASSERT_TRUE (driveUntil ([this] { return owner.count (Kind::stalled) == 1; })) << owner.lastLine();
        const auto file = connection->getRecordFile();

        // Let go while the screen waits, not when the window closes.
        EXPECT_TRUE (locksTaken (kinds, true)) << "held through the stall";

        simunit::release();
        ASSERT_TRUE (tickUntil ([this] { return owner.count (Kind::finished) == 1; })) << owner.lastLine();
        EXPECT_EQ (owner.count (Kind::resumed), 1);
        EXPECT_TRUE (locksTaken (2 * kinds, true)) << "asked for again on the resumption, and let go at the end";

        connection = nullptr;
        juce::StringArray lines;
        file.readLines (lines);
        lines.removeEmptyStrings();
        juce::StringArray locks;

        for (const auto& line : lines)
            if (line.contains (" inhibitor ") || line.contains (" stalled ") || line.contains (" resumed ") || line.contains (" end "))
                locks.add (line.trimStart().fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (":", false, false));

        const juce::StringArray expected { "inhibitor The computer is kept awake", "stalled a request went unanswered after all its attempts; listening on",
                                           "inhibitor released", "resumed a late answer came", "inhibitor The computer is kept awake",
                                           "inhibitor released", "end up to date, started; verified" };
        EXPECT_EQ (locks.joinIntoString ("\n"), expected.joinIntoString ("\n")) << lines.joinIntoString ("\n");
        records.getFile().deleteRecursively();
    }

    struct KeptAwakeEnding
    {
        const char* name;
        std::function<void (simunit::Config&)> arrange;
        std::function<bool (const RecordingOwner&)> reached;
        bool endsByItself;   // false: the run goes on (stalled or mid-run) until the connection is destroyed
    };

    void PrintTo (const KeptAwakeEnding& e, std::ostream* os) { *os << e.name; }

    class KeptAwakeUntil : public KeptAwake,
                           public ::testing::WithParamInterface<KeptAwakeEnding>
    {};

    TEST_P (KeptAwakeUntil, TheRunEndsAndNoLonger)
    {
        const auto& e = GetParam();
        auto config = unitThatErasesInTime();
        e.arrange (config);
        // With its figure, so that a wrong flash is refused.
        auto images = FirmwareImages::embedded();
        images.ostrel.deviceCrc = ostrelFigure;
        start (config, images);
        ASSERT_TRUE (driveUntil ([&] { return e.reached (owner); })) << owner.lastLine();
        ASSERT_TRUE (locksTaken (kinds, e.endsByItself)) << "the connection still exists";

        if (! e.endsByItself)
        {
            for (const auto& lock : logind.getInhibitors())
                EXPECT_FALSE (lock.released) << "let go while the unit's flash is still at stake";
            connection = nullptr;
            EXPECT_TRUE (locksTaken (kinds, true));
        }

        expectBlockingLocksAgainstSleep();
    }

    const KeptAwakeEnding keptAwakeEndings[] = {
        { "upToDate", [] (auto&) {}, [] (const auto& o) { return o.count (Kind::finished) == 1; }, true },
        { "verificationFailed", [] (auto& c) { c.flashFault = { ostrelByte, 0x01 }; }, [] (const auto& o) { return o.count (Kind::verificationFailed) == 1; }, true },
        { "startNotWritten", [] (auto& c) { c.faultsFor (Command::readChecksum).unplugAfter = 1; }, [] (const auto& o) { return o.count (Kind::startNotWritten) == 1; }, true },
        // The unit holds a program request, so the run cannot end before the test closes it.
        { "closedMidRun", [] (auto& c) { c.faultsFor (Command::writeRecords).holdRequest = 20; }, [] (const auto&) { return requests (Command::writeRecords) == 20; }, false },
    };

    INSTANTIATE_TEST_SUITE_P (Endings, KeptAwakeUntil, ::testing::ValuesIn (keptAwakeEndings),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct WithoutLock
    {
        const char* name;
        bool busRunning;   // a bus with nobody on it as logind, or no bus at all
    };

    void PrintTo (const WithoutLock& w, std::ostream* os) { *os << w.name; }

    class UpdatesWithoutLock : public Connection,
                               public ::testing::WithParamInterface<WithoutLock>
    {};

    TEST_P (UpdatesWithoutLock, TheSameAsWithIt)
    {
        std::unique_ptr<PrivateBus> emptyBus;

        if (GetParam().busRunning)
        {
            emptyBus = std::make_unique<PrivateBus>();
            ASSERT_FALSE (emptyBus->getAddress().empty());
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", emptyBus->getAddress().c_str(), 1);
        }

        start (unitThatErasesInTime());
        ASSERT_TRUE (tickUntil ([this] { return owner.count (Kind::finished) == 1; })) << owner.lastLine();
        EXPECT_EQ (owner.ending(), RunEnding::finished (UpdateCheck::verified));
        EXPECT_EQ (owner.count (Kind::stalled) + owner.count (Kind::connectionFailed) + owner.count (Kind::verificationFailed), 0);
        EXPECT_EQ (simunit::summary().state, simunit::UnitState::application);
    }

    const WithoutLock withoutLock[] = { { "noBus", false }, { "noLogind", true } };

    INSTANTIATE_TEST_SUITE_P (NoLogind, UpdatesWithoutLock, ::testing::ValuesIn (withoutLock),
                              [] (const auto& info) { return std::string (info.param.name); });
}
