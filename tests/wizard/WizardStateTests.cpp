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
            // After a run that wrote the whole image the bar stays, as the run left it.
            EXPECT_EQ (progressBar().isVisible(), state == WizardState::updating || state == WizardState::verificationFailed || state == WizardState::notStarted);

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

        wizard->handleRunEvent (RunEvent::failed ({}));
        expectScreen (WizardState::updateRetry, "RETRY");
        EXPECT_TRUE (wizard->getStatusText().startsWith (getScreenText (WizardState::updateRetry))) << "the screen's text stays whole";
        EXPECT_TRUE (wizard->getStatusText().contains ("No unit in update mode was found")) << "and says why";
        EXPECT_TRUE (wizard->hasBootLoader()) << "the failed connection stays until RETRY";

        click (mainButton());
        expectScreen (WizardState::updating, nullptr);
        EXPECT_EQ (wizard->getStatusText(), "Connecting...");
        EXPECT_TRUE (wizard->hasBootLoader());

        wizard->handleRunEvent (endingOf (RunEvent::Kind::verificationFailed));
        expectScreen (WizardState::verificationFailed, "RETRY");
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::verificationFailed) + "\n\n" + describeRecord (wizard->getBootLoader()->getRecordFile()));
        EXPECT_TRUE (wizard->hasBootLoader()) << "the connection stays until RETRY";

        click (mainButton());
        expectScreen (WizardState::updating, nullptr);
        EXPECT_EQ (wizard->getStatusText(), "Connecting...");
        EXPECT_EQ (wizard->getProgress(), -1.0) << "the new run starts indeterminate";

        wizard->handleRunEvent (endingOf (RunEvent::Kind::finished, UpdateCheck::verified));
        expectScreen (WizardState::upToDate, "CLOSE");
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::upToDate));
        EXPECT_FALSE (wizard->hasBootLoader());

        const auto quitsBefore = TestApplication::get().quitRequests;
        click (mainButton());
        EXPECT_EQ (TestApplication::get().quitRequests, quitsBefore + 1);
    }

    TEST_F (WizardStates, AStartRequestNotWrittenEndsTheConnectionAndCloseQuits)
    {
        click (mainButton());
        click (mainButton());
        wizard->handleRunEvent (endingOf (RunEvent::Kind::startNotWritten, UpdateCheck::unverified));
        expectScreen (WizardState::notStarted, "CLOSE");
        const auto record = recordNamedBy (wizard->getStatusText());
        EXPECT_TRUE (record.existsAsFile()) << wizard->getStatusText();
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::notStarted, UpdateCheck::unverified) + "\n\n" + describeRecord (record));
        EXPECT_FALSE (wizard->hasBootLoader());

        const auto quitsBefore = TestApplication::get().quitRequests;
        click (mainButton());
        EXPECT_EQ (TestApplication::get().quitRequests, quitsBefore + 1);
        EXPECT_FALSE (wizard->hasBootLoader()) << "CLOSE starts nothing";
    }

    TEST_F (WizardStates, CallsFromAConnectionOutsideUpdatingChangeNothing)
    {
        const auto expectUnchanged = [this] (WizardState state, const char* caption) {
            const auto text = wizard->getStatusText();
            wizard->handleRunEvent (RunEvent::failed ({}));
            wizard->handleRunEvent (endingOf (RunEvent::Kind::finished, UpdateCheck::verified));
            wizard->handleRunEvent (endingOf (RunEvent::Kind::verificationFailed));
            wizard->handleRunEvent (endingOf (RunEvent::Kind::startNotWritten, UpdateCheck::verified));
            expectScreen (state, caption);
            EXPECT_EQ (wizard->getStatusText(), text);
        };

        expectUnchanged (WizardState::welcome, "START");

        click (mainButton());
        expectUnchanged (WizardState::enterUpdateMode, "NEXT");

        click (mainButton());
        wizard->handleRunEvent (RunEvent::failed ({}));
        expectUnchanged (WizardState::updateRetry, "RETRY");
        EXPECT_TRUE (wizard->hasBootLoader());

        click (mainButton());
        wizard->handleRunEvent (endingOf (RunEvent::Kind::verificationFailed));
        expectUnchanged (WizardState::verificationFailed, "RETRY");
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

    TEST_F (WizardStates, TheBarShowsWhatTheConnectionReports)
    {
        click (mainButton());
        click (mainButton());

        // A quarter of its 473 inner pixels filled; then all of them, with no stripes.
        wizard->handleRunEvent (progressOf (0.25));
        EXPECT_TRUE (pumpUntil ([this] { return barShowsShare (*wizard, 0.25); }, 10000));

        wizard->handleRunEvent (progressOf (1.0));
        EXPECT_TRUE (pumpUntil ([this] { return barShowsShare (*wizard, 1.0); }, 10000));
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
        EXPECT_TRUE (pumpUntil ([&] { return first == nullptr; }, 5000));
        EXPECT_EQ (wizard->getChangelogWindow(), nullptr);

        click (showChangelog);
        ASSERT_NE (wizard->getChangelogWindow(), nullptr);
        EXPECT_NE (wizard->getChangelogWindow(), first.getComponent());
        delete wizard->getChangelogWindow();
    }
}
