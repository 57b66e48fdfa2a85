#include "WizardTestSupport.h"

#include "style/ChangelogWindow.h"
#include "wizard/ScreenTexts.h"

#include <gtest/gtest.h>

namespace
{
    class WizardStates : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            wizard = makeWizardWithoutUnit();
        }

        void TearDown() override
        {
            wizard = nullptr;
        }

        juce::Button& mainButton() { return findButton (*wizard, "mainButton"); }
        juce::Component& progressBar() { return *wizard->findChildWithID ("progressBar"); }

        void expectScreen (WizardState state, const char* caption)
        {
            EXPECT_EQ (wizard->getState(), state);
            EXPECT_EQ (mainButton().isVisible(), caption != nullptr);
            EXPECT_EQ (progressBar().isVisible(), state == WizardState::updating);

            if (caption != nullptr)
            {
                EXPECT_EQ (mainButton().getButtonText(), juce::String (caption));
            }
        }

        std::unique_ptr<MainContentComponent> wizard;
    };

    TEST_F (WizardStates, WalksThroughEveryTransitionByItsButtonsAndCalls)
    {
        EXPECT_EQ (wizard->getWidth(), 600);
        EXPECT_EQ (wizard->getHeight(), 400);
        expectScreen (WizardState::welcome, "START");
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::welcome));
        EXPECT_FALSE (wizard->hasBootLoader());

        click (mainButton());
        expectScreen (WizardState::enterUpdateMode, "NEXT");
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::enterUpdateMode));
        EXPECT_FALSE (wizard->hasBootLoader());

        click (mainButton());
        expectScreen (WizardState::updating, nullptr);
        EXPECT_EQ (wizard->getStatusText(), "Connecting...");
        EXPECT_EQ (wizard->getProgress(), -1.0);
        EXPECT_TRUE (wizard->hasBootLoader());

        wizard->connectionFailed ({});
        expectScreen (WizardState::updateRetry, "RETRY");
        EXPECT_TRUE (wizard->getStatusText().startsWith (getScreenText (WizardState::updateRetry))) << "the screen's text stays whole";
        EXPECT_TRUE (wizard->getStatusText().contains ("No unit in update mode was found")) << "and says why";
        EXPECT_TRUE (wizard->hasBootLoader()) << "the failed connection stays until RETRY";

        click (mainButton());
        expectScreen (WizardState::updating, nullptr);
        EXPECT_EQ (wizard->getStatusText(), "Connecting...");
        EXPECT_TRUE (wizard->hasBootLoader());

        wizard->updateFinished (UpdateCheck::verified);
        expectScreen (WizardState::upToDate, "CLOSE");
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::upToDate));
        EXPECT_FALSE (wizard->hasBootLoader());

        const auto quitsBefore = TestApplication::get().quitRequests;
        click (mainButton());
        EXPECT_EQ (TestApplication::get().quitRequests, quitsBefore + 1);
    }

    TEST_F (WizardStates, CallsFromAConnectionOutsideUpdatingChangeNothing)
    {
        const auto expectUnchanged = [this] (WizardState state, const char* caption) {
            const auto text = wizard->getStatusText();
            wizard->connectionFailed ({});
            wizard->updateFinished (UpdateCheck::verified);
            expectScreen (state, caption);
            EXPECT_EQ (wizard->getStatusText(), text);
        };

        expectUnchanged (WizardState::welcome, "START");

        click (mainButton());
        expectUnchanged (WizardState::enterUpdateMode, "NEXT");

        click (mainButton());
        wizard->connectionFailed ({});
        expectUnchanged (WizardState::updateRetry, "RETRY");
        EXPECT_TRUE (wizard->hasBootLoader());
    }

    TEST_F (WizardStates, TheHiddenMainButtonDoesNothingWhileUpdating)
    {
        click (mainButton());
        click (mainButton());
        ASSERT_EQ (wizard->getState(), WizardState::updating);
        const auto quitsBefore = TestApplication::get().quitRequests;

        click (mainButton());
        expectScreen (WizardState::updating, nullptr);
        EXPECT_EQ (wizard->getStatusText(), "Connecting...");
        EXPECT_EQ (TestApplication::get().quitRequests, quitsBefore);
    }

    TEST_F (WizardStates, NoUnitLeadsToRetryAtTheFortiethTickAndNotBefore)
    {
        click (mainButton());
        click (mainButton());
        auto* connection = wizard->getBootLoader();
        ASSERT_NE (connection, nullptr);

        // About 2 s of 50 ms ticks, whatever the constant says.
        for (int tick = 1; tick < 40; ++tick)
        {
            connection->tick();
            ASSERT_EQ (wizard->getState(), WizardState::updating) << "tick " << tick;
        }

        EXPECT_EQ (wizard->getStatusText(), "Connecting...");
        connection->tick();
        expectScreen (WizardState::updateRetry, "RETRY");
        EXPECT_EQ (wizard->getBootLoader(), connection) << "the failed connection stays until RETRY";
    }

    TEST_F (WizardStates, ProgressIsRelayedOnlyWhileAConnectionLives)
    {
        // Nothing need wake the application to copy progress on a screen without a connection.
        EXPECT_FALSE (wizard->isRelayingProgress());
        click (mainButton());
        EXPECT_FALSE (wizard->isRelayingProgress());

        click (mainButton());
        ASSERT_TRUE (wizard->isRelayingProgress());

        // What the worker writes reaches the bar: a quarter of its 473 inner pixels filled.
        const juce::Colour foreground { 0xff808080 }, background { 0xff555555 };
        const auto showsAQuarter = [&] {
            const auto bar = progressBar().createComponentSnapshot (progressBar().getLocalBounds());
            const auto row = bar.getHeight() / 2;

            for (int x = 1; x < 118; ++x)
                if (bar.getPixelAt (x, row) != foreground)
                    return false;

            for (int x = 120; x < 200; ++x)
                if (bar.getPixelAt (x, row) != background)
                    return false;

            return true;
        };

        wizard->setProgress (0.25);
        EXPECT_TRUE (pumpUntil (showsAQuarter, 2000));

        wizard->connectionFailed ({});
        EXPECT_TRUE (wizard->isRelayingProgress()) << "the failed connection lives until RETRY";

        click (mainButton());
        EXPECT_TRUE (wizard->isRelayingProgress());

        wizard->updateFinished (UpdateCheck::verified);
        EXPECT_FALSE (wizard->isRelayingProgress());
    }

    TEST_F (WizardStates, ShowChangelogOpensOneWindowAtATime)
    {
        // A window goes on the desktop; without DISPLAY the framework would pick ":0.0".
        if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
            GTEST_SKIP() << "needs a display (scripts/test provides one)";

        auto& showChangelog = findButton (*wizard, "changelogButton");
        EXPECT_EQ (showChangelog.getButtonText(), "SHOW CHANGELOG");

        click (showChangelog);
        juce::Component::SafePointer<ChangelogWindow> first (wizard->getChangelogWindow());
        ASSERT_NE (first, nullptr);
        EXPECT_TRUE (first->isVisible());
        EXPECT_EQ (first->getWidth(), 500);
        EXPECT_EQ (first->getHeight(), 350);

        click (showChangelog);
        EXPECT_EQ (wizard->getChangelogWindow(), first.getComponent()) << "a second click opens no second window";
        EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 1);

        first->closeButtonPressed();
        pumpFor (20);
        EXPECT_EQ (first, nullptr);
        EXPECT_EQ (wizard->getChangelogWindow(), nullptr);

        click (showChangelog);
        ASSERT_NE (wizard->getChangelogWindow(), nullptr);
        EXPECT_NE (wizard->getChangelogWindow(), first.getComponent());
        delete wizard->getChangelogWindow();
    }
}
