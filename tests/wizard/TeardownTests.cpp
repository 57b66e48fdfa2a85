// Quitting, and RETRY, while the connection's worker is stuck in a write the unit does not
// take, or in a read that waits: the worker ends its pass and closes the unit itself, the
// wizard is gone within about a second and a half, and no two connections ever hold the unit.

#include "WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
    // Windows' hidapi gives up on a write the device does not take after 1 s.
    constexpr int blockMs = 1000;
    // Well under hidapi's own 5 s time-out for a write, with room for a busy machine.
    constexpr juce::uint32 promptMs = 2500;

    /** Milliseconds the call took. */
    juce::uint32 timed (const std::function<void()>& call)
    {
        const auto start = juce::Time::getMillisecondCounter();
        call();
        return juce::Time::getMillisecondCounter() - start;
    }

    struct Blocking
    {
        const char* name;
        int writeMs, readMs;
        unsigned simunit::Summary::*callsBegun;   // the calls that block
    };

    void PrintTo (const Blocking& b, std::ostream* os) { *os << b.name; }

    class QuitWhileBlocked : public ::testing::TestWithParam<Blocking>
    {};

    TEST_P (QuitWhileBlocked, TheWorkerClosesTheUnitAndTheWizardGoesPromptly)
    {
        simunit::Config config;
        config.writeBlockMs = GetParam().writeMs;
        config.readBlockMs = GetParam().readMs;
        simunit::configure (config);

        auto wizard = makeWizard();
        click (findButton (*wizard, "mainButton"));   // START
        click (findButton (*wizard, "mainButton"));   // NEXT
        // Every call blocks: from the first on, the worker spends its time inside one.
        const auto callsBegun = GetParam().callsBegun;
        ASSERT_TRUE (pumpUntil ([&] { return simunit::summary().*callsBegun > 0; }, 5000));

        const auto took = timed ([&] { wizard = nullptr; });
        EXPECT_LT (took, promptMs);

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.closes, 1u) << "the worker closed the unit on its way out";
        EXPECT_EQ (unit.peakHandles, 1u);
    }

    const Blocking blockings[] = {
        { "aWriteBlocks", blockMs, 0, &simunit::Summary::writesBegun },
        { "aReadWaits", 0, blockMs, &simunit::Summary::readsBegun },
    };

    INSTANTIATE_TEST_SUITE_P (Teardown, QuitWhileBlocked, ::testing::ValuesIn (blockings),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    /** A wizard whose connections keep a clock the test moves and are ticked by the test. */
    class RetryWhileBlocked : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            wizard = makeWizard();
            wizard->setConnectionClock ({ [this] { return now.load(); }, false });
        }

        void TearDown() override
        {
            simunit::blockInputOutput (0, 0);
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

        void expectOneConnectionAtATime()
        {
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

    TEST_F (RetryWhileBlocked, ARead)
    {
        // The run stalls unanswered and its worker waits in reads for a late answer; RETRY
        // lands inside one. The new run's model has no image: it ends at once.
        simunit::Config config;
        config.model = { 4, 2 };
        config.faultsFor (simunit::Command::identify).dropFirst = 30;
        simunit::configure (config);
        click (findButton (*wizard, "mainButton"));   // START
        click (findButton (*wizard, "mainButton"));   // NEXT
        ASSERT_TRUE (tickUntil ([&] { return findButton (*wizard, "mainButton").isVisible(); }, 100));
        ASSERT_TRUE (saysNoResponse (wizard->getStatusText())) << wizard->getStatusText();
        identifiesBefore = simunit::summary().requestsFor (simunit::Command::identify);

        simunit::blockInputOutput (0, blockMs);
        const auto readsBefore = simunit::summary().readsBegun;
        ASSERT_TRUE (pumpUntil ([&] { return simunit::summary().readsBegun > readsBefore; }, 5000));   // not ticked: RETRY stays offered
        const auto took = timed ([&] { click (findButton (*wizard, "mainButton")); });   // RETRY
        simunit::blockInputOutput (0, 0);

        EXPECT_LT (took, promptMs);
        EXPECT_EQ (wizard->getState(), WizardState::updating);
        expectOneConnectionAtATime();
    }

    TEST_F (RetryWhileBlocked, AWrite)
    {
        // The run stalls unanswered, RETRY is offered; then a late answer sets the old
        // connection writing its erase request, which the unit does not take, and RETRY lands.
        // The new run's model has no image, so the old run's erase is the only one.
        simunit::Config config;
        config.model = { 4, 2 };
        config.faultsFor (simunit::Command::identify).dropFirst = 30;
        simunit::configure (config);
        click (findButton (*wizard, "mainButton"));   // START
        click (findButton (*wizard, "mainButton"));   // NEXT
        ASSERT_TRUE (tickUntil ([&] { return findButton (*wizard, "mainButton").isVisible(); }, 100));
        ASSERT_TRUE (saysNoResponse (wizard->getStatusText())) << wizard->getStatusText();
        identifiesBefore = simunit::summary().requestsFor (simunit::Command::identify);

        simunit::blockInputOutput (blockMs, 0);
        const auto writesBefore = simunit::summary().writesBegun;
        simunit::sendAnswer ({ (uint8_t) simunit::Command::identify, 4, 1 });
        // The stalled run writes nothing else: this is its erase request. Not ticked, the
        // wizard still offers RETRY while the write blocks.
        ASSERT_TRUE (pumpUntil ([&] { return simunit::summary().writesBegun > writesBefore; }, 5000));
        const auto took = timed ([&] { click (findButton (*wizard, "mainButton")); });   // RETRY
        simunit::blockInputOutput (0, 0);

        EXPECT_LT (took, promptMs);
        EXPECT_EQ (simunit::summary().requestsFor (simunit::Command::erase), 1u) << "the old connection's erase, taken late";
        expectOneConnectionAtATime();
    }
}
