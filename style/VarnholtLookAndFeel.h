#pragma once

#include "style/StripeCache.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/**
    The application's one look-and-feel: a two-grey palette, flat buttons whose
    brightness follows the mouse, a flat progress bar with a moving striped form,
    an outlined tick box, and Lato Regular for every piece of text.
*/
class VarnholtLookAndFeel : public juce::LookAndFeel_V3
{
public:
    /** Loads the embedded Lato typeface and installs the palette. */
    VarnholtLookAndFeel();

    /** Releases the typeface; the font cache may still hold its own references. */
    ~VarnholtLookAndFeel() override;

    //==============================================================================
    /** Returns the embedded Lato Regular typeface for every font, whatever its name or style. */
    juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override;

    //==============================================================================
    /** Fills the whole button in one flat colour derived from backgroundColour and the flags;
        a button with the keyboard focus gets a 2-pixel frame in its caption colour at rest. */
    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    /** Draws the caption centred inside the button's indents; draws nothing if no width is left. */
    void drawButtonText (juce::Graphics& g, juce::TextButton& button,
                         bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    /** Draws the outlined box (with a tick when on) and the text; mouse state and enablement are ignored. */
    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                           bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    //==============================================================================
    /** Returns the height of alert window buttons: 22 pixels. */
    int getAlertWindowButtonHeight() override;

    //==============================================================================
    /** Draws a flat fill for 0 <= progress < 1, otherwise (1 included) the moving stripes; width and height in pixels. */
    void drawProgressBar (juce::Graphics& g, juce::ProgressBar& progressBar, int width, int height,
                          double progress, const juce::String& textToShow) override;

protected:
    /** The clock that moves the stripes, in milliseconds; juce::Time::getMillisecondCounter by default. */
    using MillisecondClock = std::function<juce::uint32()>;

    /** Replaces the stripe clock, so that a test can pin the stripes' phase. */
    void setStripeClock (MillisecondClock newClock);

private:
    //==============================================================================
    juce::Typeface::Ptr latoTypeface;
    MillisecondClock stripeClock;
    StripeCache stripeCache;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VarnholtLookAndFeel)
};
