// Quitting, and RETRY, while the connection's worker is held inside a call to the unit: a
// write the bus does not take, a read that waits, a slow open. The simulated unit holds the
// call until the test lets it go, so that whatever the wizard waited for would still be
// held: the wizard answers first, the worker then closes the unit on its own, and no two
// connections ever hold the unit.

#include "WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"
#include "tests/support/LeftWorkers.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
    // Beyond any test's patience: only simunit::endBlocks() ends the call.
    constexpr int heldMs = 600 * 1000;
    constexpr int patienceMs = 20000;

    struct Held
    {
        const char* name;
        int simunit::Config::*blockMs;
        unsigned simunit::Summary::*callsBegun;   // the calls that are held
    };

    void PrintTo (const Held& h, std::ostream* os) { *os << h.name; }

    class QuitWhileHeld : public ::testing::TestWithParam<Held>
    {};

    TEST_P (QuitWhileHeld, TheWizardGoesAtOnceAndTheWorkerClosesTheUnitWhenLetGo)
    {
        simunit::Config config;
        config.*GetParam().blockMs = heldMs;
        simunit::configure (config);

        auto wizard = makeWizard();
        const auto turn = wizard->getHidapiTurn();
        click (findButton (*wizard, "mainButton"));   // START
        click (findButton (*wizard, "mainButton"));   // NEXT
        const auto callsBegun = GetParam().callsBegun;
        ASSERT_TRUE (pumpUntil ([&] { return simunit::summary().*callsBegun > 0; }, patienceMs));

        wizard = nullptr;
        EXPECT_EQ (simunit::summary().blocksEnded, 0u) << "the wizard waited for the held call to end";
        EXPECT_FALSE (turn->isFree()) << "the worker is still inside";

        simunit::endBlocks();
        ASSERT_TRUE (turn->waitForWorkers (patienceMs));
        const auto unit = simunit::summary();
        EXPECT_EQ (unit.opens, 1u);
        EXPECT_EQ (unit.closes, 1u) << "the worker closed the unit on its way out";
        EXPECT_EQ (unit.requestsFor (simunit::Command::erase), 0u);
    }

    const Held helds[] = {
        { "aSlowOpen", &simunit::Config::openMs, &simunit::Summary::opensBegun },
        { "aHeldWrite", &simunit::Config::writeBlockMs, &simunit::Summary::writesBegun },
        { "aReadThatWaits", &simunit::Config::readBlockMs, &simunit::Summary::readsBegun },
    };

    INSTANTIATE_TEST_SUITE_P (Teardown, QuitWhileHeld, ::testing::ValuesIn (helds),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    /** A wizard whose connections keep a clock the test moves and are ticked by the test,
        on a unit whose model no image is for, which stalls unanswered at first. */
    class RetryWhileHeld : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            simunit::Config config;
            config.model = { 4, 2 };
            config.faultsFor (simunit::Command::identify).dropFirst = 30;
            simunit::configure (config);
            wizard = makeWizard();
            wizard->setConnectionClock ({ [this] { return now.load(); }, false });
        }

        void TearDown() override
        {
            simunit::blockInputOutput (0, 0);
            simunit::endBlocks();
            wizard = nullptr;
        }

        /** Ticks the connection and moves the clock on until the condition holds. */
        bool tickUntil (const std::function<bool()>& condition, juce::uint32 stepMs = 50)
        {
            for (int i = 0; i < 2000; ++i)
            {
                if (condition())
                    return true;

                if (auto* connection = wizard->getBootLoader())
                    connection->tick();

                now += stepMs;
                pumpFor (2);
            }

            return condition();
        }

        /** START, NEXT, and the run stalls: RETRY is offered. */
        void stall()
        {
            click (findButton (*wizard, "mainButton"));   // START
            click (findButton (*wizard, "mainButton"));   // NEXT
            ASSERT_TRUE (tickUntil ([&] { return findButton (*wizard, "mainButton").isVisible(); }, 100));
            ASSERT_TRUE (saysNoResponse (wizard->getStatusText())) << wizard->getStatusText();
            identifiesBefore = simunit::summary().requestsFor (simunit::Command::identify);
        }

        /** RETRY lands while the old worker's call is held: the new connection exists at once,
            and calls nothing before the old worker is out. */
        void retryWhileHeld()
        {
            click (findButton (*wizard, "mainButton"));   // RETRY
            EXPECT_EQ (wizard->getState(), WizardState::updating);
            EXPECT_EQ (simunit::summary().blocksEnded, 0u) << "RETRY waited for the held call to end";
            EXPECT_EQ (simunit::summary().opensBegun, 1u) << "the new connection opened beside the old worker";

            simunit::blockInputOutput (0, 0);
            simunit::endBlocks();
            ASSERT_TRUE (tickUntil ([this] { return simunit::summary().requestsFor (simunit::Command::identify) > identifiesBefore; }));
            const auto unit = simunit::summary();
            EXPECT_EQ (unit.opens, 2u);
            // The old connection's close; a new run that ends at once (the same unsupported
            // model) may have closed the unit again by now.
            EXPECT_GE (unit.closes, 1u);
            EXPECT_EQ (unit.peakHandles, 1u) << "the new connection opened the unit only after the old one closed it";
        }

        std::atomic<juce::uint32> now { 1000 };
        std::unique_ptr<MainContentComponent> wizard;
        unsigned identifiesBefore = 0;
    };

    TEST_F (RetryWhileHeld, ARead)
    {
        // The stalled run's worker waits in reads for a late answer; RETRY lands inside one.
        stall();
        simunit::blockInputOutput (0, heldMs);
        const auto readsBefore = simunit::summary().readsBegun;
        ASSERT_TRUE (pumpUntil ([&] { return simunit::summary().readsBegun > readsBefore; }, patienceMs));   // not ticked: RETRY stays offered
        retryWhileHeld();
    }

    TEST_F (RetryWhileHeld, AWrite)
    {
        // A late answer sets the stalled connection writing its erase request, which the bus
        // holds back, and RETRY lands. The new run's model has no image, so the old run's
        // erase is the only one.
        stall();
        simunit::blockInputOutput (heldMs, 0);
        const auto writesBefore = simunit::summary().writesBegun;
        simunit::sendAnswer ({ (uint8_t) simunit::Command::identify, 4, 1 });
        ASSERT_TRUE (pumpUntil ([&] { return simunit::summary().writesBegun > writesBefore; }, patienceMs));
        retryWhileHeld();
        EXPECT_EQ (simunit::summary().requestsFor (simunit::Command::erase), 1u) << "the old connection's erase, taken late";
    }
}
