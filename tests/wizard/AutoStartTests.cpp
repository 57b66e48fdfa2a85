#include "WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"
#include "tests/support/ManualClock.h"
#include "wizard/ScreenTexts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

/*  The update starts by itself on the screens that say it will: a unit in update mode that
    is there, or arrives, takes the place of NEXT, and on the RETRY screen only a unit that
    arrives does. Screens after a run that wrote the unit watch nothing. */
namespace
{
    using simunit::Command;

    class AutoStart : public ::testing::Test
    {
    protected:
        void TearDown() override
        {
            EXPECT_TRUE (letTheWizardGo (wizard)) << "a connection's worker never came out";
        }

        /** A wizard over this unit, on the system's clock: its connections and its watch tick
            themselves, as in the application. Its announcements are kept in heard. */
        void open (const simunit::Config& config)
        {
            simunit::configure (config);
            wizard = makeWizard();
            wizard->setAnnouncer ([this] (const juce::String& line) { heard.add (line); });
        }

        /** As open, with connections and a watch that tick only when the test ticks them. */
        void openTickedByHand (const simunit::Config& config)
        {
            open (config);
            wizard->setConnectionClock (time.clock());
        }

        void pressStart()
        {
            click (findButton (*wizard, "mainButton"));
            ASSERT_EQ (wizard->getState(), WizardState::enterUpdateMode);
        }

        bool runsToTheEnd()
        {
            return pumpUntil ([this] { return wizard->getState() != WizardState::updating && wizard->getState() != WizardState::enterUpdateMode && wizard->getState() != WizardState::updateRetry; },
                              wholeRunTimeoutMs);
        }

        /** Ticks the live connection, then the watch, until condition holds. */
        bool tickUntil (const std::function<bool()>& condition)
        {
            return pumpUntil ([&] {
                if (auto* connection = wizard->getBootLoader())
                    connection->tick();

                if (auto* watch = wizard->getUnitWatch())
                    watch->tick();

                return condition();
            },
                              wholeRunTimeoutMs);
        }

        /** The worker's one search has ended, however late a busy machine runs it. */
        void waitForTheSearch()
        {
            auto* connection = wizard->getBootLoader();
            ASSERT_NE (connection, nullptr);
            ASSERT_TRUE (pumpUntil ([connection] { return connection->getUnitSearch() != UnitSearch::searching; }, 20000));
        }

        void expectUpToDateAfterOneRun()
        {
            EXPECT_EQ (wizard->getState(), WizardState::upToDate) << wizard->getStatusText();
            const auto unit = simunit::summary();
            EXPECT_EQ (unit.opens, 1u);
            EXPECT_EQ (unit.erases, 1u);
            EXPECT_EQ (unit.requestsFor (Command::startApplication), 1u);
            EXPECT_EQ (unit.state, simunit::UnitState::application);
            EXPECT_EQ (unit.totalViolations(), 0u) << simunit::summaryText();
        }

        // Before the wizard: a worker it lets go may read the clock until it comes out.
        ManualClock time;
        std::unique_ptr<MainContentComponent> wizard;
        juce::StringArray heard;
    };

    TEST_F (AutoStart, AUnitAlreadyInUpdateModeStartsTheUpdateWithoutNextAndItRunsToTheEnd)
    {
        open ({});
        pressStart();
        ASSERT_NE (wizard->getUnitWatch(), nullptr);

        ASSERT_TRUE (runsToTheEnd()) << wizard->getStatusText();
        expectUpToDateAfterOneRun();

        // A screen reader hears the move as after NEXT: the screen, then the connection's lines.
        ASSERT_GE (heard.size(), 2);
        EXPECT_EQ (heard[0], getScreenText (WizardState::enterUpdateMode));
        EXPECT_EQ (heard[1], "Connecting...") << heard.joinIntoString (" | ");
        EXPECT_EQ (heard[heard.size() - 1], getScreenText (WizardState::upToDate));
    }

    TEST_F (AutoStart, AUnitArrivingSecondsAfterStartStartsTheUpdate)
    {
        simunit::Config config;
        config.arrivesAfterMs = 3000;   // counted from the watch's first look, at START
        open (config);
        const auto started = std::chrono::steady_clock::now();
        pressStart();

        ASSERT_TRUE (pumpUntil ([this] { return wizard->getState() != WizardState::enterUpdateMode; }, 60000));
        EXPECT_GE (std::chrono::steady_clock::now() - started, std::chrono::milliseconds (config.arrivesAfterMs));
        EXPECT_EQ (wizard->getState(), WizardState::updating);
        EXPECT_EQ (wizard->getUnitWatch(), nullptr) << "the watch goes with its screen";

        ASSERT_TRUE (runsToTheEnd()) << wizard->getStatusText();
        expectUpToDateAfterOneRun();
    }

    TEST_F (AutoStart, AfterNoUnitWasFoundAUnitArrivingLaterStartsTheUpdateFromRetry)
    {
        open ({});
        simunit::unplug();
        pressStart();
        click (findButton (*wizard, "mainButton"));   // NEXT, before any unit
        ASSERT_TRUE (pumpUntil ([this] { return wizard->getState() == WizardState::updateRetry; }, 60000)) << wizard->getStatusText();
        ASSERT_NE (wizard->getUnitWatch(), nullptr);

        // Two seconds of looks, twice what a unit needs to settle, once it is the watch's turn.
        ASSERT_TRUE (pumpUntil ([this] { return wizard->getBootLoader() == nullptr || wizard->getBootLoader()->hasLeftHidapi(); }, 10000));

        for (int look = 0; look < 8; ++look)
            wizard->getUnitWatch()->tick();

        EXPECT_EQ (wizard->getState(), WizardState::updateRetry) << "nothing starts while no unit is there";

        simunit::reconnect();
        ASSERT_TRUE (runsToTheEnd()) << wizard->getStatusText();
        expectUpToDateAfterOneRun();
    }

    struct StayCase
    {
        const char* name;
        std::function<void (simunit::Config&)> arrange;
    };

    void PrintTo (const StayCase& c, std::ostream* os) { *os << c.name; }

    class AUnitThatWasThere : public AutoStart,
                              public ::testing::WithParamInterface<StayCase>
    {};

    TEST_P (AUnitThatWasThere, StartsNothingFromRetryUntilItIsPluggedInAgain)
    {
        simunit::Config config;
        GetParam().arrange (config);
        openTickedByHand (config);
        pressStart();
        click (findButton (*wizard, "mainButton"));   // NEXT
        waitForTheSearch();
        ASSERT_TRUE (tickUntil ([this] { return wizard->getState() == WizardState::updateRetry; })) << wizard->getStatusText();
        const auto identifies = simunit::summary().requestsFor (Command::identify);

        // Ten seconds of looks: the unit stays, and so does the screen.
        for (int look = 0; look < 40; ++look)
        {
            ASSERT_NE (wizard->getUnitWatch(), nullptr);
            wizard->getUnitWatch()->tick();
            ASSERT_EQ (wizard->getState(), WizardState::updateRetry) << "look " << look;
        }

        EXPECT_EQ (simunit::summary().requestsFor (Command::identify), identifies);
        EXPECT_EQ (simunit::summary().erases, 0u);

        // Plugged in again, it is an arrival: the run starts (and fails the same way).
        simunit::unplug();
        wizard->getUnitWatch()->tick();
        simunit::reconnect();
        ASSERT_TRUE (tickUntil ([this] { return wizard->getState() == WizardState::updating; }));
    }

    const StayCase stayCases[] = {
        { "unsupportedModel", [] (simunit::Config& c) { c.model = { 4, 2 }; } },
        { "notOpenable", [] (simunit::Config& c) { c.openFails = true; } },
    };

    INSTANTIATE_TEST_SUITE_P (AutoStart, AUnitThatWasThere, ::testing::ValuesIn (stayCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (AutoStart, AUnitLeftInUpdateModeAfterVerificationFailedIsNeverWrittenAgainByItself)
    {
        simunit::Config config;
        config.flashFault = { 0x1d00a000, 0x10 };   // one bit of a byte the image writes
        openTickedByHand (config);
        // Refused against the figure the simulated unit answers once it holds the image.
        auto images = FirmwareImages::embedded();
        images.ostrel.deviceCrc = 0x1AC7;
        wizard->setImages (images);
        pressStart();
        ASSERT_TRUE (tickUntil ([this] { return wizard->getState() == WizardState::verificationFailed; })) << wizard->getStatusText();
        EXPECT_EQ (wizard->getUnitWatch(), nullptr);
        ASSERT_EQ (simunit::summary().erases, 1u);

        // Forty seconds of the connection's time and ticks, the unit still in update mode.
        auto* connection = wizard->getBootLoader();
        ASSERT_NE (connection, nullptr);

        for (int tick = 0; tick < 800; ++tick)
        {
            time.advance (BootLoader::timerIntervalMs);
            connection->tick();
            ASSERT_EQ (wizard->getUnitWatch(), nullptr);
        }

        // The run has ended: once its worker is done with the unit, nothing more reaches it.
        ASSERT_TRUE (pumpUntil ([connection] { return connection->hasLeftHidapi(); }, 10000));
        const auto unit = simunit::summary();
        EXPECT_EQ (wizard->getState(), WizardState::verificationFailed);
        EXPECT_EQ (unit.state, simunit::UnitState::updateMode);
        EXPECT_EQ (unit.erases, 1u);
        EXPECT_EQ (unit.requestsFor (Command::identify), 1u);
        EXPECT_EQ (unit.requestsFor (Command::startApplication), 0u);
    }

    TEST_F (AutoStart, NextStillStartsTheUpdateBeforeTheWatchWould)
    {
        openTickedByHand ({});
        pressStart();
        click (findButton (*wizard, "mainButton"));   // NEXT, before the watch's next look
        EXPECT_EQ (wizard->getState(), WizardState::updating);
        EXPECT_EQ (wizard->getUnitWatch(), nullptr);
        ASSERT_TRUE (tickUntil ([this] { return wizard->getState() == WizardState::upToDate; })) << wizard->getStatusText();
        expectUpToDateAfterOneRun();
    }
}
