#include "style/KeyboardFocusWatch.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

// A window that holds the window system's focus while no component of it has the keyboard is
// the state the framework can be left in when the window manager moves the focus quickly; it
// is made here directly by taking the keyboard from every component.
namespace
{
    class WindowWithTwoButtons final : public juce::DocumentWindow
    {
    public:
        explicit WindowWithTwoButtons (juce::Rectangle<int> bounds)
            : juce::DocumentWindow ("Watched", juce::Colours::grey, juce::DocumentWindow::closeButton, false)
        {
            setUsingNativeTitleBar (true);
            setWantsKeyboardFocus (false);
            content.setSize (260, 60);
            button.setBounds (10, 10, 110, 40);
            second.setBounds (140, 10, 110, 40);
            content.addAndMakeVisible (button);
            content.addAndMakeVisible (second);
            setContentNonOwned (&content, true);
            setBounds (bounds);
            addToDesktop();
            setVisible (true);
        }

        /** Asks the window manager now and then, as a user's click would, until it activates the window. */
        bool activate()
        {
            constexpr int askEveryMs = 250, giveUpAfterMs = 20000;

            for (auto waited = 0; waited < giveUpAfterMs; waited += askEveryMs)
            {
                toFront (true);

                if (pumpUntil ([this] { return getPeer()->isFocused() && button.hasKeyboardFocus (false); }, askEveryMs))
                    return true;
            }

            return false;
        }

        juce::Component content;
        juce::TextButton button { "Button" }, second { "Second" };
        juce::Component* wanted = nullptr;
        KeyboardFocusWatch focusWatch { *this, [this] { return wanted; } };
    };

    class KeyboardFocusWatchTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
                GTEST_SKIP() << "needs an X display with a window manager (run under Xvfb and openbox)";
        }

        static bool watchEnds (KeyboardFocusWatch& watch)
        {
            return pumpUntil ([&watch] { return ! watch.isWatching(); }, 60000);
        }
    };

    class KeyboardFocusWatchGoal : public KeyboardFocusWatchTest,
                                   public ::testing::WithParamInterface<bool>
    {};

    TEST_P (KeyboardFocusWatchGoal, GivesTheKeyboardBackToAFocusedWindowWhoseComponentsLostIt)
    {
        WindowWithTwoButtons window ({ 100, 100, 300, 200 });
        const auto wantsTheSecond = GetParam();
        auto& expected = wantsTheSecond ? window.second : window.button;

        if (wantsTheSecond)
            window.wanted = &window.second;

        ASSERT_TRUE (window.activate()) << "the window manager never focused the window";

        // Focus events left over from the activation can still hand the keyboard back: take it
        // away until it stays away.
        const auto keyboardStaysAway = [&window]
        {
            constexpr int quietForMs = 1000;
            juce::Component::unfocusAllComponents();
            return ! pumpUntil ([&window] { return window.hasKeyboardFocus (true); }, quietForMs);
        };

        bool stale = false;

        for (auto attempt = 0; attempt < 20 && ! stale; ++attempt)
            stale = keyboardStaysAway();

        ASSERT_TRUE (stale) << "the state the watch is for";
        ASSERT_TRUE (window.getPeer()->isFocused());

        window.focusWatch.watch();
        EXPECT_TRUE (pumpUntil ([&] { return expected.hasKeyboardFocus (false); }, 10000));
        EXPECT_TRUE (watchEnds (window.focusWatch)) << "a watch ends by itself";
        EXPECT_TRUE (expected.hasKeyboardFocus (false));
    }

    // Without a wanted component the keyboard goes where the window puts it first.
    INSTANTIATE_TEST_SUITE_P (KeyboardFocusWatchTest, KeyboardFocusWatchGoal, ::testing::Values (false, true),
                              [] (const auto& info) { return info.param ? "wantedComponent" : "windowsChoice"; });

    TEST_F (KeyboardFocusWatchTest, NeverTakesTheFocusFromAnotherWindow)
    {
        WindowWithTwoButtons watched ({ 100, 100, 300, 200 });
        WindowWithTwoButtons other ({ 500, 100, 300, 200 });
        ASSERT_TRUE (other.activate()) << "the window manager never focused the other window";

        watched.focusWatch.watch();
        ASSERT_TRUE (watchEnds (watched.focusWatch));

        EXPECT_TRUE (other.getPeer()->isFocused());
        EXPECT_TRUE (other.button.hasKeyboardFocus (false));
        EXPECT_FALSE (watched.getPeer()->isFocused());
        EXPECT_FALSE (watched.hasKeyboardFocus (true));
    }
}
