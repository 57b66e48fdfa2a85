/*
 * Paints buttons, tick boxes and progress bars in flat greys and supplies one embedded typeface.
 * The constructor loads the font and fills the colour table; JUCE then calls the drawing methods
 * on each repaint, and they work out shades and sizes from the component's state and bounds.
 * Colours are mostly looked up through the component, so one set on a single component overrides
 * the table. The progress bar's stripes move by a replaceable clock and are copied from a cached
 * picture.
 */
#include "style/VarnholtLookAndFeel.h"

#include "BinaryData.h"

#include <algorithm>
#include <cmath>

namespace
{
    const juce::Colour darkGrey { 0xff404040 };
    const juce::Colour lightGrey { 0xffa0a0a0 };
    const juce::Colour progressBackground { 0xff555555 };
    const juce::Colour progressForeground { 0xff808080 };

    // Factors applied to a colour's brightness. On darkGrey, 64 of 255 in each channel, they give
    // about 51, 38 and 90; a product above full brightness is capped there.
    constexpr float restBrightness = 0.8f;
    constexpr float darkBrightness = 0.6f;
    constexpr float brightBrightness = 1.4f;

    constexpr float buttonFontProportion = 0.8f;
    constexpr double buttonYIndentProportion = 0.3;
    constexpr int maxButtonYIndent = 4;
    constexpr int maxButtonTextLines = 2;
    constexpr int focusFrameThickness = 2;

    // The outline and tick coordinates are laid out for a row of this height, which
    // drawToggleButton centres in the button.
    constexpr float toggleRowHeight = 22.0f;
    constexpr float toggleOutlineThickness = 2.0f;
    constexpr float toggleTickThickness = 2.5f;
    constexpr float toggleTickScale = 22.0f / 9.0f;
    constexpr float toggleTickX = 3.0f;
    constexpr float toggleFontHeight = 20.0f;
    constexpr int toggleTextX = 27;
    constexpr int toggleTextRightMargin = 2;
    constexpr int maxToggleTextLines = 10;

    constexpr int alertWindowButtonHeight = 22;

    constexpr juce::uint32 stripeStepMs = 15;
    constexpr float progressFontProportion = 0.7f;

    /** Nearest integer, halves to even (the default floating-point rounding mode). */
    int roundHalfEven (double value)
    {
        // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, where std::round would
        // give 3 and 4.
        return static_cast<int> (std::nearbyint (value));
    }

    juce::Path makeToggleOutline (bool isOn)
    {
        juce::Path outline;

        if (isOn)
        {
            // The top-right corner and part of the bottom edge stay open for the tick.
            outline.startNewSubPath (13.0f, 3.0f);
            outline.lineTo (3.0f, 3.0f);
            outline.lineTo (3.0f, 17.0f);
            outline.lineTo (9.0f, 17.0f);

            // Starting a second subpath leaves the bottom edge open from x = 9 to 12; the tick's
            // lowest point, at about x = 10.3, falls in that gap.
            outline.startNewSubPath (12.0f, 17.0f);
            outline.lineTo (17.0f, 17.0f);
            outline.lineTo (17.0f, 7.0f);
        }
        else
        {
            outline.startNewSubPath (3.0f, 3.0f);
            outline.lineTo (3.0f, 17.0f);
            outline.lineTo (17.0f, 17.0f);
            outline.lineTo (17.0f, 3.0f);
            // Closing the path makes the last corner a mitred join like the others; a line back to
            // the start would end in two butt caps and leave a notch there.
            outline.closeSubPath();
        }

        return outline;
    }
}

//==============================================================================
VarnholtLookAndFeel::VarnholtLookAndFeel()
    : stripeClock ([] { return juce::Time::getMillisecondCounter(); })
{
    latoTypeface = juce::Typeface::createSystemTypefaceFor (BinaryData::LatoRegular_ttf,
                                                            static_cast<size_t> (BinaryData::LatoRegular_ttfSize));

    // The on and off colours are the same, so a toggled button differs only by the brightness
    // factors that the two button drawing methods apply.
    setColour (juce::TextButton::buttonColourId, darkGrey);
    setColour (juce::TextButton::buttonOnColourId, darkGrey);
    setColour (juce::TextButton::textColourOffId, lightGrey);
    setColour (juce::TextButton::textColourOnId, lightGrey);
    setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::Label::textColourId, lightGrey);
    setColour (juce::Label::outlineColourId, juce::Colours::transparentBlack);
    setColour (juce::Label::backgroundWhenEditingColourId, darkGrey.withMultipliedBrightness (darkBrightness));
    setColour (juce::Label::textWhenEditingColourId, lightGrey.withMultipliedBrightness (brightBrightness));
    setColour (juce::Label::outlineWhenEditingColourId, juce::Colours::transparentBlack);
    setColour (juce::TextEditor::highlightColourId, darkGrey);
    setColour (juce::TextEditor::highlightedTextColourId, lightGrey.withMultipliedBrightness (brightBrightness));
    setColour (juce::CaretComponent::caretColourId, lightGrey.withMultipliedBrightness (brightBrightness));
    setColour (juce::PopupMenu::backgroundColourId, lightGrey);
    setColour (juce::PopupMenu::textColourId, darkGrey);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, lightGrey.withMultipliedBrightness (restBrightness));
    setColour (juce::PopupMenu::highlightedTextColourId, darkGrey.withBrightness (brightBrightness));
    setColour (juce::AlertWindow::backgroundColourId, darkGrey);
    setColour (juce::AlertWindow::outlineColourId, juce::Colours::black);
    setColour (juce::AlertWindow::textColourId, lightGrey);
    setColour (juce::ToggleButton::textColourId, juce::Colours::white);
    setColour (juce::ToggleButton::tickColourId, juce::Colours::white);
    setColour (juce::ProgressBar::backgroundColourId, progressBackground);
    setColour (juce::ProgressBar::foregroundColourId, progressForeground);

    // Drops the typefaces resolved so far, so that every font goes through getTypefaceForFont again.
    setDefaultSansSerifTypefaceName ("Lato");
}

VarnholtLookAndFeel::~VarnholtLookAndFeel() = default;

//==============================================================================
juce::Typeface::Ptr VarnholtLookAndFeel::getTypefaceForFont (const juce::Font&)
{
    // The requested font's name and style are not looked at, so bold or italic text also comes out
    // in this one face.
    return latoTypeface;
}

//==============================================================================
void VarnholtLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                const juce::Colour& backgroundColour,
                                                bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // Each later rule wins: pressed over highlighted over toggled on.
    auto colour = backgroundColour.withMultipliedBrightness (restBrightness);

    // Each rule starts again from backgroundColour, so factors never multiply together: a toggled
    // button under the mouse gets 1.4, not 0.6 x 1.4.
    if (button.getToggleState())
        colour = backgroundColour.withMultipliedBrightness (darkBrightness);

    if (shouldDrawButtonAsHighlighted)
        colour = backgroundColour.withMultipliedBrightness (brightBrightness);

    if (shouldDrawButtonAsDown)
        colour = backgroundColour.withMultipliedBrightness (darkBrightness);

    g.fillAll (colour);

    // The keyboard's button: a flat frame in the caption's resting colour along its edges,
    // square like the button, over whatever fill the mouse gives it.
    if (button.hasKeyboardFocus (false))
    {
        g.setColour (button.findColour (juce::TextButton::textColourOffId));
        g.drawRect (button.getLocalBounds(), focusFrameThickness);
    }
}

void VarnholtLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button,
                                          bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto width = button.getWidth();
    const auto height = button.getHeight();

    g.setFont (g.getCurrentFont().withHeight (buttonFontProportion * (float) height));

    // Each later rule wins; a disabled button is deliberately not dimmed.
    auto colour = button.findColour (juce::TextButton::textColourOffId);

    // The order differs from the background's: toggled comes last here. With the colours set
    // above, all three states give the same caption, 160 brightened to 224, and only the fill
    // tells them apart.
    if (shouldDrawButtonAsDown)
        colour = button.findColour (juce::TextButton::textColourOnId).withMultipliedBrightness (brightBrightness);

    if (shouldDrawButtonAsHighlighted)
        colour = button.findColour (juce::TextButton::textColourOffId).withMultipliedBrightness (brightBrightness);

    if (button.getToggleState())
        colour = button.findColour (juce::TextButton::textColourOnId).withMultipliedBrightness (brightBrightness);

    g.setColour (colour);

    // The vertical indent reaches its cap of 4 from a height of 12 (3.6 rounds to 4); a 24-pixel
    // button keeps 24 - 8 = 16 pixels for text.
    const auto yIndent = std::min (maxButtonYIndent, roundHalfEven (buttonYIndentProportion * height));
    const auto cornerSize = std::min (width, height) / 2;
    const auto fontHeight = roundHalfEven ((double) buttonFontProportion * height);
    // A side joined to a neighbour gets a smaller indent. For a 110 x 24 button connected on the
    // right, cornerSize is 12, so the left indent is 2 + 12 / 2 = 8, the right 2 + 12 / 4 = 5, and
    // 97 pixels remain. The divisions are whole-number ones.
    const auto leftIndent = std::min (fontHeight, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    const auto rightIndent = std::min (fontHeight, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));
    const auto textWidth = width - leftIndent - rightIndent;

    // A very narrow button has no room left: 8 wide and 30 high, unconnected, it loses 4 pixels on
    // each side and gets no caption.
    if (textWidth <= 0)
        return;

    // A minimum scale of 0 selects JUCE's default limit for squeezing text horizontally; it does
    // not allow unlimited squeezing.
    g.drawFittedText (button.getButtonText(), leftIndent, yIndent, textWidth, height - 2 * yIndent,
                      juce::Justification::centred, maxButtonTextLines, 0.0f);
}

void VarnholtLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool, bool)
{
    const auto isOn = button.getToggleState();
    // Half the spare height: a 30-pixel button moves the drawing down by 4. A button lower than
    // the row gives a negative shift, which still centres it.
    const auto dy = ((float) button.getHeight() - toggleRowHeight) * 0.5f;
    const auto tickColour = button.findColour (juce::ToggleButton::tickColourId);

    g.setColour (tickColour);
    g.strokePath (makeToggleOutline (isOn),
                  juce::PathStrokeType (toggleOutlineThickness, juce::PathStrokeType::mitered,
                                        juce::PathStrokeType::butt),
                  juce::AffineTransform::translation (0.0f, dy));

    if (isOn)
    {
        juce::Path tick;
        tick.startNewSubPath (1.5f, 3.0f);
        tick.lineTo (3.0f, 6.0f);
        tick.lineTo (6.0f, 0.0f);

        // The transform acts on the tick's points before they are stroked, so the line stays 2.5
        // thick. Scaling comes before the shift, so the offsets are in pixels: the low point (3,
        // 6) lands at about (10.3, 14.7 + dy), and the long arm leaves through the open corner.
        g.strokePath (tick,
                      juce::PathStrokeType (toggleTickThickness, juce::PathStrokeType::mitered,
                                            juce::PathStrokeType::butt),
                      juce::AffineTransform::scale (toggleTickScale).translated (toggleTickX, dy));
    }

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    g.setFont (toggleFontHeight);
    g.drawFittedText (button.getButtonText(),
                      toggleTextX, 0, button.getWidth() - toggleTextX - toggleTextRightMargin, button.getHeight(),
                      juce::Justification::centredLeft, maxToggleTextLines, 0.0f);
}

//==============================================================================
int VarnholtLookAndFeel::getAlertWindowButtonHeight()
{
    return alertWindowButtonHeight;
}

//==============================================================================
void VarnholtLookAndFeel::drawProgressBar (juce::Graphics& g, juce::ProgressBar& progressBar, int width, int height,
                                           double progress, const juce::String& textToShow)
{
    const auto background = progressBar.findColour (juce::ProgressBar::backgroundColourId);
    const auto foreground = progressBar.findColour (juce::ProgressBar::foregroundColourId);

    // This must come before the stripes, because StripeCache::draw expects the bar to be filled
    // with the background already.
    g.fillAll (background);
    g.setColour (foreground);

    // At 1 everything has been sent and the unit is still busy with it (the check): stripes,
    // as for a value that says nothing of how far the work is (negative, or not a number).
    if (progress >= 0.0 && progress < 1.0)
    {
        // std::clamp needs an upper bound no lower than its lower one, so a bar narrower than 2
        // pixels gets 0 here. A bar 200 wide at 0.5 fills 99 pixels, starting one pixel in.
        const auto maxFill = (double) std::max (0, width - 2);
        const auto fill = std::clamp ((width - 2) * progress, 0.0, maxFill);
        g.fillRect (juce::Rectangle<float> (1.0f, 1.0f, (float) fill, (float) (height - 2)));
    }
    else if (height > 0)
    {
        // The stripes hold no state of their own: each repaint places them by the clock, one
        // pixel per 15 ms; only their picture is kept, so that a frame is a copy.
        const auto stripeWidth = 2 * height;
        // The remainder stays within 0 to stripeWidth - 1, the range the cache covers, and the
        // height check above rules out a division by zero. For a bar 20 high the period is 40: at
        // 1000 ms, 1000 / 15 = 66 steps, so the position is 26, and a full cycle takes 600 ms.
        const auto position = static_cast<int> (stripeClock() / stripeStepMs) % stripeWidth;
        // The cache holds a single picture, so striped bars of different sizes or colours painted
        // in turn make it redraw each time.
        stripeCache.draw (g, width, height, position, background, foreground);
    }

    if (textToShow.isNotEmpty())
    {
        // The text can lie across both filled and empty parts, so its colour is chosen to stand
        // out against the two together.
        g.setColour (juce::Colour::contrasting (background, foreground));
        g.setFont (progressFontProportion * (float) height);
        g.drawText (textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

//==============================================================================
void VarnholtLookAndFeel::setStripeClock (MillisecondClock newClock)
{
    // The clock is read at each striped repaint, so a new one takes effect at the next. It must
    // count in milliseconds: one fixed at 300 holds the stripes of a 20-pixel-high bar at position
    // 20.
    stripeClock = std::move (newClock);
}
