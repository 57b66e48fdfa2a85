#include "style/KeyboardFocusWatch.h"

namespace
{
    // Long enough for a window manager on a busy machine to settle the focus; each look is
    // one round trip to the window system.
    constexpr juce::uint32 watchForMs = 5000;
    constexpr int lookEveryMs = 50;

    // Looks in a row with the keyboard in place before the wanted component is let go: a focus
    // event handled late would move the keyboard within this time.
    constexpr int looksToSettle = 3;
}

KeyboardFocusWatch::KeyboardFocusWatch (juce::Component& ownerToWatch, WantedComponent wantedComponent)
    : owner (ownerToWatch), wanted (std::move (wantedComponent))
{
    owner.addKeyListener (this);
    owner.addMouseListener (this, true);
}

KeyboardFocusWatch::~KeyboardFocusWatch()
{
    owner.removeMouseListener (this);
    owner.removeKeyListener (this);
}

void KeyboardFocusWatch::watch()
{
    // Asked now and held: the owner may forget what it wanted once the keyboard got there,
    // though a late focus event can still take it away.
    watchStarted = juce::Time::getMillisecondCounter();
    target = wanted != nullptr ? wanted() : nullptr;
    misplacedLooks = 0;
    settledLooks = 0;
    startTimer (lookEveryMs);
}

bool KeyboardFocusWatch::isWatching() const noexcept
{
    return isTimerRunning();
}

void KeyboardFocusWatch::timerCallback()
{
    auto* peer = owner.getPeer();

    if (peer == nullptr || juce::Time::getMillisecondCounter() - watchStarted >= watchForMs)
    {
        stopTimer();
        return;
    }

    auto* goal = target != nullptr && target->isShowing() ? target.getComponent() : &owner;
    const auto inPlace = goal == &owner ? owner.hasKeyboardFocus (true) : goal->hasKeyboardFocus (false);

    if (! owner.isShowing() || ! peer->isFocused())
    {
        misplacedLooks = 0;
        settledLooks = 0;
    }
    else if (inPlace)
    {
        misplacedLooks = 0;

        if (++settledLooks >= looksToSettle)
            target = nullptr;
    }
    else
    {
        settledLooks = 0;

        // The focus event may be read already but not yet handled; the framework handles it
        // when the next event arrives, and a painted pixel brings one.
        if (++misplacedLooks == 1)
            owner.repaint (0, 0, 1, 1);
        else
            goal->grabKeyboardFocus();
    }
}

bool KeyboardFocusWatch::keyPressed (const juce::KeyPress&, juce::Component*)
{
    target = nullptr;
    return false;
}

void KeyboardFocusWatch::mouseDown (const juce::MouseEvent&)
{
    target = nullptr;
}
