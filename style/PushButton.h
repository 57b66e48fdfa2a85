#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    A text button that the keyboard presses as a mouse click does: Return or Space, with
    no modifier held, while the button has the keyboard focus. (The framework's own button
    answers Return only.) Drawn by the look-and-feel like any text button, with its focus
    marked (VarnholtLookAndFeel::drawButtonBackground).
*/
class PushButton final : public juce::TextButton
{
public:
    explicit PushButton (const juce::String& caption = {});
    ~PushButton() override;

    /** Return or Space without modifiers clicks the button (through the message loop, with
        the pressed flash) and is consumed; every other key is left to the parents. */
    bool keyPressed (const juce::KeyPress& key) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PushButton)
};
