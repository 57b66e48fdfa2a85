#include "WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"
#include "style/ChangelogWindow.h"

#include <gtest/gtest.h>

// The wizard in a real window, driven by keys alone: the focus sits on the main button
// whenever it shows, Tab and Shift+Tab move between the two buttons, Return and Space press
// them, and the changelog window gives the keyboard back when Escape closes it.
namespace
{
    const juce::Colour focusFrame { 0xffa0a0a0 };   // the caption's resting colour
    const juce::Colour buttonAtRest { 0xff333333 };

    class Keyboard : public WindowedWizard
    {
    protected:
        void SetUp() override
        {
            WindowedWizard::SetUp();

            if (IsSkipped())
                return;

            window = std::make_unique<WizardWindow> (makeWizardWithoutUnit());
            ASSERT_TRUE (window->waitForFocus()) << "the window manager never focused the window";
        }
        juce::Button& mainButton() { return findButton (wizard(), "mainButton"); }
        juce::Button& changelogButton() { return findButton (wizard(), "changelogButton"); }

        static bool focused (juce::Component& component) { return component.hasKeyboardFocus (false); }

        /** The wizard as it is painted now. */
        juce::Image snapshot() { return wizard().createComponentSnapshot (wizard().getLocalBounds(), true, 1.0f); }
    };

    TEST_F (Keyboard, TheMainButtonHoldsTheFocusOnEveryScreenThatShowsIt)
    {
        EXPECT_TRUE (focused (mainButton())) << "START, from the moment the window is active";

        window->press (keys::returnKey);
        EXPECT_EQ (wizard().getState(), WizardState::enterUpdateMode);
        EXPECT_TRUE (focused (mainButton()));

        window->press (keys::space);
        EXPECT_EQ (wizard().getState(), WizardState::updating);
        EXPECT_FALSE (mainButton().isVisible());
        EXPECT_TRUE (wizard().hasKeyboardFocus (true)) << "the focus stays in the wizard while the main button is hidden";
        EXPECT_FALSE (focused (changelogButton())) << "not on SHOW CHANGELOG, where a second press would open it";

        wizard().handleRunEvent (RunEvent::failed ({}));
        EXPECT_EQ (mainButton().getButtonText(), "RETRY");
        EXPECT_TRUE (focused (mainButton()));

        window->press (keys::space);
        EXPECT_EQ (wizard().getState(), WizardState::updating);

        wizard().handleRunEvent (endingOf (RunEvent::Kind::finished, UpdateCheck::verified));
        EXPECT_EQ (mainButton().getButtonText(), "CLOSE");
        EXPECT_TRUE (focused (mainButton()));

        const auto quitsBefore = TestApplication::get().quitRequests;
        window->press (keys::returnKey);
        EXPECT_EQ (TestApplication::get().quitRequests, quitsBefore + 1);
    }

    // The update starts by itself a moment before the user's Return meant for NEXT: that
    // Return presses nothing, and SHOW CHANGELOG gets the keyboard only from Tab.
    TEST_F (Keyboard, AReturnJustAfterTheRunStartedByItselfOpensNoChangelog)
    {
        window->press (keys::returnKey);   // START
        ASSERT_EQ (wizard().getState(), WizardState::enterUpdateMode);
        ASSERT_TRUE (focused (mainButton()));

        simunit::configure ({});   // a unit in update mode is plugged in

        for (int look = 0; look < 10 && wizard().getState() == WizardState::enterUpdateMode; ++look)
            wizard().getUnitWatch()->tick();

        ASSERT_EQ (wizard().getState(), WizardState::updating);
        EXPECT_FALSE (focused (changelogButton()));
        window->press (keys::returnKey);
        EXPECT_EQ (wizard().getChangelogWindow(), nullptr) << "the changelog opened over the progress";
        EXPECT_EQ (wizard().getState(), WizardState::updating);

        window->press (keys::tab);
        EXPECT_TRUE (focused (changelogButton())) << "Tab still reaches it";
        window->press (keys::tab);
        EXPECT_TRUE (focused (changelogButton())) << "the only button left: Tab stays on it";
    }

    TEST_F (Keyboard, TabAndShiftTabGoRoundTheTwoButtons)
    {
        ASSERT_TRUE (focused (mainButton()));

        window->press (keys::tab);
        EXPECT_TRUE (focused (changelogButton()));
        window->press (keys::tab);
        EXPECT_TRUE (focused (mainButton())) << "Tab wraps round";

        window->press (keys::shiftTab);
        EXPECT_TRUE (focused (changelogButton()));
        window->press (keys::shiftTab);
        EXPECT_TRUE (focused (mainButton()));
        EXPECT_EQ (wizard().getState(), WizardState::welcome) << "moving the focus presses nothing";
    }

    TEST_F (Keyboard, OnlyReturnAndSpaceWithoutModifiersPressAButton)
    {
        window->press (juce::KeyPress ('a', 0, 'a'));
        window->press (juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::ctrlModifier, ' '));
        window->press (juce::KeyPress (juce::KeyPress::returnKey, juce::ModifierKeys::altModifier, 0));
        EXPECT_EQ (wizard().getState(), WizardState::welcome);

        window->press (keys::space);
        EXPECT_EQ (wizard().getState(), WizardState::enterUpdateMode);
    }

    TEST_F (Keyboard, TheFocusedButtonIsFramedInTheCaptionColour)
    {
        // The frame runs along the edges of the focused button only; the fill inside stays.
        auto image = snapshot();
        EXPECT_EQ (image.getPixelAt (225, 358), focusFrame) << "START's corner";
        EXPECT_EQ (image.getPixelAt (226, 372), focusFrame) << "START's left edge, second pixel";
        EXPECT_EQ (image.getPixelAt (228, 360), buttonAtRest) << "inside the frame";
        EXPECT_EQ (image.getPixelAt (450, 358), buttonAtRest) << "SHOW CHANGELOG is not framed";

        window->press (keys::tab);
        image = snapshot();
        EXPECT_EQ (image.getPixelAt (225, 358), buttonAtRest);
        EXPECT_EQ (image.getPixelAt (450, 358), focusFrame);
        EXPECT_EQ (image.getPixelAt (574, 387), focusFrame) << "SHOW CHANGELOG's far corner";
    }

    TEST_F (Keyboard, TheChangelogOpensClosesWithEscapeAndGivesTheKeyboardBack)
    {
        window->press (keys::tab);
        window->press (keys::returnKey);

        juce::Component::SafePointer<ChangelogWindow> changelog (wizard().getChangelogWindow());
        ASSERT_NE (changelog, nullptr);
        ASSERT_TRUE (pumpUntil ([&] { return changelog != nullptr && changelog->hasKeyboardFocus (true); }, 5000))
            << "the changelog window takes the keyboard";
        auto* focusedInChangelog = juce::Component::getCurrentlyFocusedComponent();
        EXPECT_NE (dynamic_cast<juce::TextEditor*> (focusedInChangelog), nullptr) << "on its text view";

        // Keys scroll the text; Space on SHOW CHANGELOG would have opened no second window anyway.
        auto* editor = dynamic_cast<juce::TextEditor*> (focusedInChangelog);
        ASSERT_NE (editor, nullptr);
        const auto top = editor->getTextIndexAt (5, 5);
        window->press (juce::KeyPress (juce::KeyPress::pageDownKey));
        EXPECT_GT (editor->getTextIndexAt (5, 5), top) << "Page Down scrolls the read-only text";
        window->press (juce::KeyPress (juce::KeyPress::homeKey));
        EXPECT_EQ (editor->getTextIndexAt (5, 5), top);

        window->press (keys::escape);
        EXPECT_EQ (changelog, nullptr) << "Escape closes the changelog";
        ASSERT_TRUE (pumpUntil ([&] { return wizard().hasKeyboardFocus (true); }, 5000)) << "the keyboard comes back";
        EXPECT_TRUE (focused (changelogButton())) << "to the button that opened it";

        window->press (keys::shiftTab);
        window->press (keys::space);
        EXPECT_EQ (wizard().getState(), WizardState::enterUpdateMode);
    }

    TEST_F (Keyboard, AScreenThatChangesBehindTheChangelogTakesNoFocusFromIt)
    {
        window->press (keys::space);   // START
        window->press (keys::space);   // NEXT: updating
        window->press (keys::tab);     // to SHOW CHANGELOG
        window->press (keys::space);

        juce::Component::SafePointer<ChangelogWindow> changelog (wizard().getChangelogWindow());
        ASSERT_NE (changelog, nullptr);
        ASSERT_TRUE (pumpUntil ([&] { return changelog != nullptr && changelog->hasKeyboardFocus (true); }, 5000));

        // The run fails while the user reads: RETRY shows, the changelog keeps the keyboard.
        wizard().handleRunEvent (RunEvent::failed ({}));
        pumpFor (300);
        ASSERT_NE (changelog, nullptr);
        EXPECT_TRUE (changelog->hasKeyboardFocus (true));
        EXPECT_FALSE (focused (mainButton()));

        // Closed, the changelog hands the keyboard to RETRY, the button that appeared meanwhile.
        window->press (keys::escape);
        ASSERT_TRUE (pumpUntil ([&] { return focused (mainButton()); }, 5000));
        EXPECT_EQ (mainButton().getButtonText(), "RETRY");
    }
}
