#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The changelog window's content: the Ostrel Compressor's changelog as read-only,
    word-wrapped text, with a Close button under it.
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

private:
    //==============================================================================
    juce::TextButton closeButton;
    juce::String changelogText;
    juce::TextEditor changelogEditor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangelogComponent)
};
