#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The progress bar's striped form, drawn as a path once per size, scale and colours into an
    image one stripe period wider than the bar, and then copied at the phase asked for.

    A copy is the same picture as the path drawn in place whenever the phase moves by whole
    physical pixels, which holds at a whole desktop scale; at any other scale, and over a
    translucent background, each picture is drawn as a path.
*/
class StripeCache final
{
public:
    StripeCache();
    ~StripeCache();

    /** Draws foreground stripes over a width x height bar (pixels) already filled with
        background, moved position pixels to the left (0 to 2 x height - 1); nothing for a
        width or height below 1. */
    void draw (juce::Graphics& g, int width, int height, int position, juce::Colour background, juce::Colour foreground);

    /** Draws the stripes alone as a path in foreground, in place, over what is already there. */
    static void fillStripes (juce::Graphics& g, int width, int height, int position, juce::Colour foreground);

private:
    //==============================================================================
    struct Key
    {
        int width = 0, height = 0, scale = 0;
        juce::Colour background, foreground;

        bool operator== (const Key& other) const noexcept;
    };

    void redraw (const Key& key);

    Key drawnFor;
    juce::Image stripes;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StripeCache)
};
