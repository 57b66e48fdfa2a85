#include "WizardTestSupport.h"

#include "style/ChangelogWindow.h"
#include "tests/support/WaitUntil.h"
#include "wizard/ScreenTexts.h"

#include <gtest/gtest.h>

namespace
{
    // Generous: a sanitizer on a busy machine can hold a new thread back that long.
    constexpr int recordWriterPatienceMs = 10000;

    class WizardStates : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            wizard = makeWizardWithoutUnit();
        }

        void TearDown() override
        {
            EXPECT_TRUE (letTheWizardGo (wizard)) << "a connection's worker never came out";
        }

        juce::Button& mainButton() { return findButton (*wizard, "mainButton"); }
        // findChildWithID looks at direct children only, so the bar must sit directly on the
        // wizard and carry this ID.
        juce::Component& progressBar() { return *wizard->findChildWithID ("progressBar"); }

        /** True when the bar paints stripes now, before its own timer has run if it just showed. */
        bool barIsStriped() { return barPaintsStripes (*wizard); }

        void expectScreen (WizardState state, const char* caption)
        {
            EXPECT_EQ (wizard->getState(), state);
            EXPECT_EQ (mainButton().isVisible(), caption != nullptr);
            // Only while a run goes: on a screen that waits for the user it would read as work
            // still going on, or as a success.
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
        // The ending was handed in at once: the record's writer, on a thread of its own, may
        // not have made the file yet.
        EXPECT_TRUE (waitUntil ([&] { return record.existsAsFile(); }, recordWriterPatienceMs)) << wizard->getStatusText();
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

        // The third click falls in updating, where the button has no caption and no action: it may
        // neither restart the run nor count as CLOSE.
        click (mainButton());
        expectScreen (WizardState::updating, nullptr);
        EXPECT_EQ (wizard->getStatusText(), "Connecting...");
        EXPECT_EQ (TestApplication::get().quitRequests, quitsBefore);
    }

    TEST_F (WizardStates, NoUnitLeadsToRetryAtTheFortiethTickAndNotBefore)
    {
        click (mainButton());
        click (mainButton());
        // A plain pointer, valid as long as the wizard keeps this connection. It is used again
        // after the failure to show that it is still the same one.
        auto* connection = wizard->getBootLoader();
        ASSERT_NE (connection, nullptr);

        // About 2 s of 50 ms ticks, whatever the constant says.
        for (int tick = 1; tick < 40; ++tick)
        {
            // Ticked by hand with no message loop running in between, so the count is exact and
            // the test takes no real time. Ticks 1 to 39 stand for 1950 ms and must change
            // nothing.
            connection->tick();
            ASSERT_EQ (wizard->getState(), WizardState::updating) << "tick " << tick;
        }

        EXPECT_EQ (wizard->getStatusText(), "Connecting...");
        // The fortieth tick completes 40 x 50 ms = 2000 ms and must give up at once.
        connection->tick();
        expectScreen (WizardState::updateRetry, "RETRY");
        EXPECT_EQ (wizard->getBootLoader(), connection) << "the failed connection stays until RETRY";
    }

    TEST_F (WizardStates, TheBarShowsWhatTheConnectionReports)
    {
        click (mainButton());
        click (mainButton());

        // A quarter of its 473 inner pixels filled; then, with every line sent and the unit
        // checking them, the stripes of a step whose length nobody knows.
        wizard->handleRunEvent (progressOf (0.25));
        EXPECT_TRUE (pumpUntil ([this] { return barShowsShare (*wizard, 0.25); }, 10000));

        wizard->handleRunEvent (progressOf (1.0));
        EXPECT_TRUE (pumpUntil ([this] { return barIsStriped(); }, 10000));
        EXPECT_FALSE (barShowsShare (*wizard, 1.0)) << "not a full bar";
    }

    // The bar is built with the start-up value and hidden; whatever it showed last, it must
    // not show it for a frame when an update starts.
    TEST_F (WizardStates, NoFrameOfTheUpdatingScreenShowsAnEarlierValue)
    {
        for (const auto earlier : { 0.5, 1.0 })   // the start-up value; a run that failed after its last line
        {
            wizard = nullptr;   // the old wizard's look-and-feel goes before the new one's comes
            wizard = makeWizardWithoutUnit();
            click (mainButton());

            if (earlier == 1.0)
            {
                click (mainButton());
                wizard->handleRunEvent (progressOf (1.0));
                wizard->handleRunEvent (progressOf (0.5));
                ASSERT_TRUE (pumpUntil ([this] { return barShowsShare (*wizard, 0.5); }, 10000));
                wizard->handleRunEvent (RunEvent::failed ({}));   // RETRY, the bar hidden at a share
                ASSERT_EQ (wizard->getState(), WizardState::updateRetry);
            }

            click (mainButton());
            ASSERT_EQ (wizard->getState(), WizardState::updating);

            // The first frame, before the bar's own timer has run once, then each frame of the
            // search until the connection gives up.
            EXPECT_TRUE (barIsStriped()) << "first frame after " << earlier;

            for (int tick = 1; tick < 40; ++tick)
            {
                wizard->getBootLoader()->tick();
                pumpUntilAtRest (*wizard);
                ASSERT_TRUE (barIsStriped()) << "tick " << tick << " after " << earlier;
            }
        }
    }

    // A Tarvik owner reads the Tarvik changelog first once the unit has said what it is,
    // in a window opened before (it turns to it) or after.
    TEST_F (WizardStates, TheChangelogOfTheIdentifiedModelComesFirst)
    {
        if (! haveDisplay())
            GTEST_SKIP() << "needs a display (scripts/test provides one)";

        auto& showChangelog = findButton (*wizard, "changelogButton");
        click (showChangelog);
        juce::Component::SafePointer<ChangelogWindow> before (wizard->getChangelogWindow());
        ASSERT_NE (before, nullptr);
        EXPECT_EQ (before->getShownModel(), ChangelogModel::ostrel) << "before a run, Ostrel's first";

        click (mainButton());
        click (mainButton());
        auto identified = RunEvent::of (RunEvent::Kind::identified);
        identified.model = 5;
        identified.variant = 1;
        identified.version = "1.81";
        wizard->handleRunEvent (identified);
        EXPECT_EQ (before->getShownModel(), ChangelogModel::tarvik);
        EXPECT_TRUE (wizard->getStatusText().contains ("Writing firmware 1.81 to the Tarvik unit.")) << wizard->getStatusText();

        delete before.getComponent();
        wizard->handleRunEvent (endingOf (RunEvent::Kind::finished));
        click (showChangelog);
        ASSERT_NE (wizard->getChangelogWindow(), nullptr);
        EXPECT_EQ (wizard->getChangelogWindow()->getShownModel(), ChangelogModel::tarvik) << "after the run";
        delete wizard->getChangelogWindow();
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
