#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/**
    Hands the keyboard to the component that should have it while its window holds the
    window system's focus and the keyboard is elsewhere or nowhere.

    The framework follows the window system's focus through focus events, each checked
    against the server's focus when it is handled, and an event it has read can wait unhandled
    until another one arrives. When the window manager moves the focus between two windows
    (one opening or closing over the other), the window can end up focused, keys reaching it,
    with no component taking them, or with a move of the keyboard inside it lost. A watch,
    started where such a move is expected, looks for that state for a while and mends it;
    it never takes the focus from another window, nor moves it once the user has.
*/
class KeyboardFocusWatch final : private juce::Timer,
                                 private juce::KeyListener,
                                 private juce::MouseListener
{
public:
    /** Where owner wants the keyboard, or nullptr where owner's grabKeyboardFocus would put it. */
    using WantedComponent = std::function<juce::Component*()>;

    /** Watches the window of owner, for the keyboard to reach wanted, or owner when it is empty. */
    explicit KeyboardFocusWatch (juce::Component& owner, WantedComponent wanted = {});

    ~KeyboardFocusWatch() override;

    /** Watches from now for a while, whether or not a watch is running. */
    void watch();

    bool isWatching() const noexcept;

private:
    void timerCallback() override;

    // A key or a click in the owner is the user choosing where the keyboard goes: it lets go of the wanted component.
    bool keyPressed (const juce::KeyPress&, juce::Component*) override;
    void mouseDown (const juce::MouseEvent&) override;

    juce::Component& owner;
    WantedComponent wanted;
    juce::uint32 watchStarted = 0;
    juce::Component::SafePointer<juce::Component> target;   // what wanted gave, until the keyboard settles there
    int misplacedLooks = 0;                                  // looks in a row with the keyboard elsewhere
    int settledLooks = 0;                                    // looks in a row with the keyboard in place

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyboardFocusWatch)
};
