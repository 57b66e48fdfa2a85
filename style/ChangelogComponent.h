#pragma once

#include "style/PushButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The changelog window's content: the Ostrel Compressor's changelog as read-only,
    word-wrapped text, with a Close button under it.

    The keyboard: the text view comes first (a screen reader reads it through its text
    interface, titled "Changelog"), then the button; the arrow keys, Page Up, Page Down,
    Home and End scroll the text from either.
*/
class ChangelogComponent final : public juce::Component
{
public:
    /** Builds the button and the text view and loads the embedded changelog; the size is 100 x 100. */
    ChangelogComponent();

    ~ChangelogComponent() override;

    //==============================================================================
    /** Draws nothing: the window's background shows around the children. */
    void paint (juce::Graphics& g) override;

    /** Puts the text view 10 pixels in from the edges, with the button in the 80-pixel strip under it. */
    void resized() override;

    /** Scrolls the text for the keys listed above, which the read-only text view leaves to its parents. */
    bool keyPressed (const juce::KeyPress& key) override;

private:
    //==============================================================================
    PushButton closeButton;
    juce::String changelogText;
    juce::TextEditor changelogEditor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangelogComponent)
};
