/*
 * Draws buttons, progress bars and toggles through the look-and-feel into memory images and judges
 * them pixel by pixel. The fixture makes its look-and-feel the default, so controls that paint
 * themselves use it as well, while other tests call a drawing method directly. Moving stripes are
 * made repeatable by pinning the clock before the paint. They are then judged in two ways: against
 * a geometric model that leaves out blurred edges, and against a path drawn in place that must
 * match exactly.
 */
#include "LookAndFeelTestSupport.h"

#include <cmath>
#include <limits>
#include <optional>

using namespace quelbrin_test;

namespace
{
    // The two palette entries of the progress bar, repeated here for the pixel checks; a change to
    // the palette has to be made here too.
    constexpr juce::uint32 progressBackground = 0xff555555;
    constexpr juce::uint32 progressForeground = 0xff808080;

    // Compares alpha, red, green and blue one by one, each of which may be off by the tolerance; 0
    // asks for the exact colour. The channels are widened to int before the subtraction, so a
    // difference below zero does not wrap round.
    bool isColour (const juce::Image& image, int x, int y, juce::uint32 argb, int tolerance = 0)
    {
        const auto pixel = image.getPixelAt (x, y);
        const juce::Colour expected (argb);

        return std::abs (pixel.getAlpha() - expected.getAlpha()) <= tolerance && std::abs (pixel.getRed() - expected.getRed()) <= tolerance && std::abs (pixel.getGreen() - expected.getGreen()) <= tolerance && std::abs (pixel.getBlue() - expected.getBlue()) <= tolerance;
    }

    //==============================================================================
    struct PaletteEntry
    {
        int colourId;
        juce::uint32 argb;
    };

    // Asks the look-and-feel itself and no component, so only its own table answers. The loop uses
    // EXPECT, so one run reports every entry that differs.
    TEST_F (DefaultLookAndFeel, PaletteHoldsTheTwentyFourColours)
    {
        const PaletteEntry palette[] = {
            { juce::TextButton::buttonColourId, 0xff404040 },
            { juce::TextButton::buttonOnColourId, 0xff404040 },
            { juce::TextButton::textColourOffId, 0xffa0a0a0 },
            { juce::TextButton::textColourOnId, 0xffa0a0a0 },
            { juce::Label::backgroundColourId, 0x00000000 },
            { juce::Label::textColourId, 0xffa0a0a0 },
            { juce::Label::outlineColourId, 0x00000000 },
            { juce::Label::backgroundWhenEditingColourId, 0xff262626 },
            { juce::Label::textWhenEditingColourId, 0xffe0e0e0 },
            { juce::Label::outlineWhenEditingColourId, 0x00000000 },
            { juce::TextEditor::highlightColourId, 0xff404040 },
            { juce::TextEditor::highlightedTextColourId, 0xffe0e0e0 },
            { juce::CaretComponent::caretColourId, 0xffe0e0e0 },
            { juce::PopupMenu::backgroundColourId, 0xffa0a0a0 },
            { juce::PopupMenu::textColourId, 0xff404040 },
            { juce::PopupMenu::highlightedBackgroundColourId, 0xff808080 },
            { juce::PopupMenu::highlightedTextColourId, 0xffffffff },
            { juce::AlertWindow::backgroundColourId, 0xff404040 },
            { juce::AlertWindow::outlineColourId, 0xff000000 },
            { juce::AlertWindow::textColourId, 0xffa0a0a0 },
            { juce::ToggleButton::textColourId, 0xffffffff },
            { juce::ToggleButton::tickColourId, 0xffffffff },
            { juce::ProgressBar::backgroundColourId, 0xff555555 },
            { juce::ProgressBar::foregroundColourId, 0xff808080 },
        };

        for (const auto& entry : palette)
            EXPECT_EQ (lookAndFeel.findColour (entry.colourId).getARGB(), entry.argb)
                << "colour id 0x" << std::hex << entry.colourId;

        EXPECT_EQ (lookAndFeel.getAlertWindowButtonHeight(), 22);
    }

    //==============================================================================
    struct ButtonCase
    {
        const char* name;
        bool toggledOn, enabled;
        // Stands for the mouse: it is set directly, so no real pointer is involved.
        juce::Button::ButtonState state;
        juce::uint32 fill, caption;
    };

    void PrintTo (const ButtonCase& c, std::ostream* os) { *os << c.name; }

    // The fills are brightness steps of the palette's button colour 0x40, which is 64: at rest 0.8
    // x 64 = 51, or 0x33. Toggled on looks like pressed, and disabled looks like rest. The caption
    // is the brighter 0xe0 in the three cases where the button is touched or on.
    const ButtonCase buttonCases[] = {
        { "rest", false, true, juce::Button::buttonNormal, 0xff333333, 0xffa0a0a0 },
        { "underMouse", false, true, juce::Button::buttonOver, 0xff5a5a5a, 0xffe0e0e0 },
        { "pressed", false, true, juce::Button::buttonDown, 0xff262626, 0xffe0e0e0 },
        { "toggledOn", true, true, juce::Button::buttonNormal, 0xff262626, 0xffe0e0e0 },
        { "disabled", false, false, juce::Button::buttonNormal, 0xff333333, 0xffa0a0a0 },
    };

    class TextButtonLooks : public DefaultLookAndFeel,
                            public ::testing::WithParamInterface<ButtonCase>
    {};

    // A real 150 x 30 button painted by the framework, so the flags arrive as they do on screen.
    TEST_P (TextButtonLooks, FillCaptionColourAndCaptionBox)
    {
        const auto& c = GetParam();
        // The same box as the case main150x30 in the geometry table further down; the two have to
        // change together.
        const juce::Rectangle<int> captionBox (9, 4, 132, 22);

        juce::TextButton button ("START");
        button.setSize (150, 30);
        button.setToggleState (c.toggledOn, juce::dontSendNotification);
        button.setEnabled (c.enabled);
        // Set last, since a change of enablement makes a button work out its state anew from the
        // real mouse.
        button.setState (c.state);

        // The snapshot takes the button's own paint path, which finds the default look-and-feel
        // installed by the fixture.
        const auto image = button.createComponentSnapshot (button.getLocalBounds());

        int captionPixels = 0;

        for (int y = 0; y < image.getHeight(); ++y)
        {
            for (int x = 0; x < image.getWidth(); ++x)
            {
                // Outside the box each pixel must be exactly the fill, right up to the edges, so
                // an outline, a gradient or a rounded corner would fail too.
                if (! captionBox.contains (x, y))
                    ASSERT_TRUE (isColour (image, x, y, c.fill)) << "ink outside the caption box at " << x << "," << y;
                else if (isColour (image, x, y, c.caption))
                    ++captionPixels;
            }
        }

        // Only pixels in the full caption colour are counted, not the blended ones at the edges of
        // the letters. The count shows that a caption was drawn, and in the right colour; its
        // exact place is the geometry test's concern.
        EXPECT_GT (captionPixels, 20);
    }

    INSTANTIATE_TEST_SUITE_P (LookAndFeel, TextButtonLooks, ::testing::ValuesIn (buttonCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct CaptionGeometryCase
    {
        const char* name;
        int width, height, connectedEdges;
        std::optional<juce::Rectangle<int>> captionBox;   // none: no caption is drawn
    };

    void PrintTo (const CaptionGeometryCase& c, std::ostream* os) { *os << c.name; }

    // The boxes fit one rule. Half the shorter side is 15 for a height of 30, and the side indent
    // is 2 + 15 / 2 = 9, or 2 + 15 / 4 = 5 on a connected side: 150 - 5 - 9 = 136. At height 10
    // the indent is 2 + 5 / 2 = 4. At width 6 it is 3 on each side, which leaves no width, so
    // nothing may be drawn. The vertical indent is 4, or 3 at height 10.
    const CaptionGeometryCase captionGeometryCases[] = {
        { "main150x30", 150, 30, 0, juce::Rectangle<int> (9, 4, 132, 22) },
        { "changelog125x30", 125, 30, 0, juce::Rectangle<int> (9, 4, 107, 22) },
        { "connectedOnLeft", 150, 30, juce::Button::ConnectedOnLeft, juce::Rectangle<int> (5, 4, 136, 22) },
        { "connectedOnBothSides", 150, 30, juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight,
          juce::Rectangle<int> (5, 4, 140, 22) },
        { "short100x10", 100, 10, 0, juce::Rectangle<int> (4, 3, 92, 4) },
        { "tooNarrow", 6, 30, 0, std::nullopt },
    };

    class TextButtonCaptionGeometry : public DefaultLookAndFeel,
                                      public ::testing::WithParamInterface<CaptionGeometryCase>
    {};

    // The caption must be exactly what the framework draws for the stated box and a 0.8 x height font.
    TEST_P (TextButtonCaptionGeometry, MatchesFittedTextInTheStatedBox)
    {
        const auto& c = GetParam();
        const juce::String caption ("SHOW CHANGELOG");

        juce::TextButton button (caption);
        button.setSize (c.width, c.height);
        button.setConnectedEdges (c.connectedEdges);

        auto drawn = blankImage (c.width, c.height);
        {
            juce::Graphics g (drawn);
            // Called directly, so the image holds the caption alone on a transparent ground; both
            // flags are false, for a button neither under the mouse nor pressed.
            lookAndFeel.drawButtonText (g, button, false, false);
        }

        // Stays blank when the case has no box, so the comparison at the end then demands that the
        // look-and-feel drew nothing.
        auto expected = blankImage (c.width, c.height);

        if (c.captionBox.has_value())
        {
            juce::Graphics g (expected);
            g.setColour (juce::Colour (0xffa0a0a0));
            // The font height follows from the button's height: 24 for 30 pixels, 8 for 10.
            g.setFont (juce::Font().withHeight (0.8f * (float) c.height));
            // Up to two lines are allowed, and 0.0f selects the framework's default limit for
            // squeezing text. Both affect the glyphs, so they must equal what the look-and-feel
            // passes for the images to match.
            g.drawFittedText (caption, *c.captionBox, juce::Justification::centred, 2, 0.0f);
        }

        EXPECT_TRUE (sameImage (drawn, expected));
    }

    INSTANTIATE_TEST_SUITE_P (LookAndFeel, TextButtonCaptionGeometry, ::testing::ValuesIn (captionGeometryCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    // Independent model of the stripes: pixel centres well inside or outside a stripe have a
    // known colour; those near an edge are anti-aliased and not judged.
    std::optional<bool> stripeCovers (int px, int py, int position, int height)
    {
        const auto h = (double) height;
        // Pixels are judged at their centres, hence the halves.
        const auto x = px + 0.5;
        const auto y = py + 0.5;

        // The first and last rows are a frame of background that no stripe enters.
        if (py < 1 || py > height - 2)
            return false;

        // A stripe is as wide as the bar is high, and so is the gap after it: 25 + 25 = 50 pixels
        // for a 25-pixel bar.
        const auto period = 2.0 * h;
        // The left edge leans: it starts at -position at y = 1 and has moved one bar height to the
        // left at y = height - 1. For height 25 and position 0, row 12 has y = 12.5 and the edge
        // at -25 x 11.5 / 23 = -12.5.
        const auto leftEdgeAtRow = -position - h * (y - 1.0) / (h - 2.0);
        // The distance from the left edge, folded into one period; the second fmod keeps it from
        // being negative. In the row above, pixel 0 gives 0.5 + 12.5 = 13, which lies between 1.5
        // and 23.5 and so inside a stripe.
        const auto offset = std::fmod (std::fmod (x - leftEdgeAtRow, period) + period, period);
        const auto margin = 1.5;

        if (offset > margin && offset < h - margin)
            return true;

        if (offset > h + margin && offset < period - margin)
            return false;

        return std::nullopt;
    }

    // A failed ASSERT leaves only this function, not the test that called it, and reports just the
    // first wrong pixel instead of thousands.
    void expectStripes (const juce::Image& image, int position)
    {
        int judged = 0;

        for (int y = 0; y < image.getHeight(); ++y)
        {
            for (int x = 0; x < image.getWidth(); ++x)
            {
                if (const auto inside = stripeCovers (x, y, position, image.getHeight()))
                {
                    ++judged;
                    // One step of tolerance per channel allows for rounding; stripe and gap are 43
                    // steps apart, so they cannot be confused.
                    ASSERT_TRUE (isColour (image, x, y, *inside ? progressForeground : progressBackground, 1))
                        << "pixel " << x << "," << y << " should be " << (*inside ? "stripe" : "gap");
                }
            }
        }

        // Undecided pixels are skipped without a word, so more than half must have been judged for
        // the result to count. An empty image fails here as well.
        EXPECT_GT (judged, image.getWidth() * image.getHeight() / 2);
    }

    // Size, value and text go in as arguments, so the bar needs no bounds and serves as the source
    // of its colours. Callers have to pin the clock first if the phase matters.
    juce::Image paintProgressBar (VarnholtLookAndFeel& lookAndFeel, juce::ProgressBar& bar,
                                  int width, int height, double value, const juce::String& text = {})
    {
        auto image = blankImage (width, height);
        juce::Graphics g (image);
        lookAndFeel.drawProgressBar (g, bar, width, height, value, text);
        return image;
    }

    //==============================================================================
    struct ProgressCase
    {
        const char* name;
        double value;
        int filledColumns;   // -1: striped form
    };

    void PrintTo (const ProgressCase& c, std::ostream* os) { *os << c.name; }

    // A 402-pixel bar has 400 columns inside its frame, so each column stands for 0.0025: 0.25
    // fills 100 and 0.9975 fills 399. Only values from 0 up to but not including 1 give a flat
    // fill. The cases on either side of that range, and a value that is not a number, expect
    // stripes.
    const ProgressCase progressCases[] = {
        { "indeterminate", -1.0, -1 },
        { "zero", 0.0, 0 },
        { "half", 0.5, 200 },
        { "quarter", 0.25, 100 },
        { "justUnderOne", 0.9975, 399 },
        { "one", 1.0, -1 },   // all sent, the unit still busy with it: not a full bar
        { "beyondOne", 1.2, -1 },
        { "notANumber", std::numeric_limits<double>::quiet_NaN(), -1 },
    };

    class ProgressBarForms : public DefaultLookAndFeel,
                             public ::testing::WithParamInterface<ProgressCase>
    {};

    TEST_P (ProgressBarForms, FillOrStripesOnA402PixelBar)
    {
        const auto& c = GetParam();
        constexpr int width = 402, height = 25;

        // ProgressBar keeps a reference to a double that is not const, so it needs a variable that
        // lives at least as long as the bar.
        double value = c.value;
        juce::ProgressBar bar (value);
        // Phase 0 for the striped cases; the flat ones do not depend on the clock.
        lookAndFeel.pinClock (0);

        const auto image = paintProgressBar (lookAndFeel, bar, width, height, c.value);

        if (c.filledColumns < 0)
        {
            expectStripes (image, 0);
            return;
        }

        // A flat fill inside a one-pixel frame of background.
        for (int y = 0; y < height; ++y)
        {
            for (int x = 0; x < width; ++x)
            {
                // For half this means columns 1 to 200 in rows 1 to 23. For zero no column
                // satisfies both limits, so the whole bar must be background.
                const auto filled = y >= 1 && y <= height - 2 && x >= 1 && x <= c.filledColumns;
                ASSERT_TRUE (isColour (image, x, y, filled ? progressForeground : progressBackground))
                    << "pixel " << x << "," << y;
            }
        }
    }

    INSTANTIATE_TEST_SUITE_P (LookAndFeel, ProgressBarForms, ::testing::ValuesIn (progressCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct StripePhaseCase
    {
        const char* name;
        // The millisecond reading given to the look-and-feel.
        juce::uint32 counter;
        // Whole steps of 15 ms, counted within a period of 50 for a 25-pixel bar: 749 / 15 gives
        // 49, and 750 / 15 gives 50, which is 0 again.
        int position;
    };

    void PrintTo (const StripePhaseCase& c, std::ostream* os) { *os << c.name; }

    const StripePhaseCase stripePhaseCases[] = {
        { "counter0", 0, 0 },
        { "counter14", 14, 0 },
        { "counter15", 15, 1 },
        { "counter749", 749, 49 },
        { "counter750", 750, 0 },
        { "counterMax", 0xffffffffu, 3 },   // 286331153 steps, 3 past a whole period
    };

    class StripePhase : public DefaultLookAndFeel,
                        public ::testing::WithParamInterface<StripePhaseCase>
    {};

    TEST_P (StripePhase, MovesOnePixelLeftEvery15Milliseconds)
    {
        const auto& c = GetParam();

        double value = -1.0;
        juce::ProgressBar bar (value);
        lookAndFeel.pinClock (c.counter);

        expectStripes (paintProgressBar (lookAndFeel, bar, 475, 25, -1.0), c.position);
    }

    INSTANTIATE_TEST_SUITE_P (LookAndFeel, StripePhase, ::testing::ValuesIn (stripePhaseCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    // Without a pinned clock the phase follows the framework's millisecond counter.
    TEST_F (DefaultLookAndFeel, StripesFollowTheMillisecondCounterByDefault)
    {
        // A plain object without a pinned clock, handed over directly; the pinned default of the
        // fixture takes no part in the painting.
        VarnholtLookAndFeel unpinned;
        double value = -1.0;
        juce::ProgressBar bar (value);

        for (int attempt = 0; attempt < 100; ++attempt)
        {
            const auto before = juce::Time::getMillisecondCounter();
            const auto image = paintProgressBar (unpinned, bar, 200, 25, -1.0);
            const auto after = juce::Time::getMillisecondCounter();

            // The paint reads the counter somewhere between the two readings. Only if both fall in
            // the same 15 ms step is the phase it used known, and otherwise the picture is thrown
            // away and painted again.
            if (before / 15 == after / 15)
            {
                // The same sum as in the table above: steps modulo 50, because this bar is 25
                // pixels high too.
                expectStripes (image, static_cast<int> ((before / 15) % 50));
                return;
            }
        }

        FAIL() << "no paint finished within one 15 ms step";
    }

    //==============================================================================
    // The stripes as a path drawn in place, as the look-and-feel once drew every frame: a
    // picture copied from a kept image must not differ from it by a single pixel.
    juce::Image stripesDrawnInPlace (int width, int height, int position, float scale,
                                     juce::Colour background, juce::Colour foreground)
    {
        // The image is measured in physical pixels, so a 475 x 25 bar at scale 2 needs 950 x 50.
        // The look-and-feel's image is sized by the same rounding, otherwise the two could differ
        // in size and never match.
        auto image = blankImage (juce::roundToInt ((float) width * scale), juce::roundToInt ((float) height * scale));
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        g.fillAll (background);

        const auto h = (float) height;
        juce::Path stripes;

        // Starts at the shifted origin and goes on past the right edge, since a stripe that begins
        // beyond it at the top can still lean back into view at the bottom. Each shape is a
        // parallelogram whose lower side lies one bar height further left.
        for (auto x = (float) -position; x < (float) (width + 2 * height); x += (float) (2 * height))
            stripes.addQuadrilateral (x, 1.0f, x + h, 1.0f, x, h - 1.0f, x - h, h - 1.0f);

        g.setColour (foreground);
        g.fillPath (stripes);
        return image;
    }

    juce::Image stripesFromTheLookAndFeel (PinnedClockLookAndFeel& lookAndFeel, juce::ProgressBar& bar,
                                           int width, int height, int position, float scale)
    {
        // The inverse of the phase sum: position 7 needs a reading of 105 ms. Positions must stay
        // below twice the height, where the pattern starts over.
        lookAndFeel.pinClock (static_cast<juce::uint32> (position) * 15);
        auto image = blankImage (juce::roundToInt ((float) width * scale), juce::roundToInt ((float) height * scale));
        juce::Graphics g (image);
        // The scale reaches the look-and-feel only through the graphics context, as it does on a
        // scaled display; width and height are still passed unscaled.
        g.addTransform (juce::AffineTransform::scale (scale));
        lookAndFeel.drawProgressBar (g, bar, width, height, -1.0, {});
        return image;
    }

    struct StripeSize
    {
        const char* name;
        int width, height;
        float scale;
    };

    void PrintTo (const StripeSize& c, std::ostream* os) { *os << c.name; }

    // Besides the usual bar these are edge cases: 30 pixels hold less than one period of 50,
    // height 7 has a period of only 14, and height 1 has a period of 2 and no room for the frame
    // rows.
    const StripeSize stripeSizes[] = {
        { "wizardBar", 475, 25, 1.0f },
        { "wizardBarAtScale2", 475, 25, 2.0f },
        { "wizardBarAtScale1_5", 475, 25, 1.5f },   // drawn in place: a copy would land between pixels
        { "narrowerThanAPeriod", 30, 25, 1.0f },
        { "oddSize", 101, 7, 1.0f },
        { "onePixelHigh", 40, 1, 1.0f },
    };

    class StripePicture : public DefaultLookAndFeel,
                          public ::testing::WithParamInterface<StripeSize>
    {};

    TEST_P (StripePicture, EveryPhaseIsThePathDrawnInPlace)
    {
        const auto& c = GetParam();
        double value = -1.0;
        juce::ProgressBar bar (value);

        // Goes through one full period, which is 50 phases at height 25 and 14 at height 7. The
        // look-and-feel is the same object throughout, so later phases can come from a picture
        // kept since an earlier one.
        for (int position = 0; position < 2 * c.height; ++position)
        {
            const auto expected = stripesDrawnInPlace (c.width, c.height, position, c.scale,
                                                       juce::Colour (progressBackground), juce::Colour (progressForeground));
            // Exact equality, blurred edges included, which the geometric model cannot judge.
            ASSERT_TRUE (sameImage (stripesFromTheLookAndFeel (lookAndFeel, bar, c.width, c.height, position, c.scale), expected))
                << "phase " << position;
        }
    }

    INSTANTIATE_TEST_SUITE_P (LookAndFeel, StripePicture, ::testing::ValuesIn (stripeSizes),
                              [] (const auto& info) { return std::string (info.param.name); });

    // The kept picture belongs to one size, scale and pair of colours: another bar, or the same
    // bar changed, gets its own.
    TEST_F (DefaultLookAndFeel, KeptStripesFollowTheBarsSizeScaleAndColours)
    {
        double value = -1.0;
        juce::ProgressBar palette (value), red (value), translucent (value);
        // Colours set on the bar itself come before the palette, so this bar and the palette bar
        // need different pictures at the same size.
        red.setColour (juce::ProgressBar::foregroundColourId, juce::Colours::red);
        red.setColour (juce::ProgressBar::backgroundColourId, juce::Colours::blue);
        // A half-transparent background mixes with what lies beneath it, so this bar shows whether
        // copying a picture gives the same alpha as drawing it.
        translucent.setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0x80102030));

        struct Frame
        {
            juce::ProgressBar* bar;
            int width, height;
            float scale;
            juce::Colour background, foreground;
        };

        // The order matters, because a picture left over from one row is what could wrongly appear
        // in the next. The palette bar returns after the red one and after the translucent one,
        // and in between the size and then the scale change while the bar stays the same.
        const Frame frames[] = {
            { &palette, 475, 25, 1.0f, juce::Colour (progressBackground), juce::Colour (progressForeground) },
            { &red, 475, 25, 1.0f, juce::Colours::blue, juce::Colours::red },
            { &palette, 475, 25, 1.0f, juce::Colour (progressBackground), juce::Colour (progressForeground) },
            { &palette, 200, 12, 1.0f, juce::Colour (progressBackground), juce::Colour (progressForeground) },
            { &palette, 200, 12, 2.0f, juce::Colour (progressBackground), juce::Colour (progressForeground) },
            { &translucent, 200, 12, 1.0f, juce::Colour (0x80102030), juce::Colour (progressForeground) },
            { &palette, 200, 12, 1.0f, juce::Colour (progressBackground), juce::Colour (progressForeground) },
        };

        for (const auto& frame : frames)
        {
            // Two phases in a row for each frame: the second needs the same picture at another
            // shift. Both lie within the shortest period here, 24 for a height of 12.
            for (const auto position : { 0, 7 })
            {
                const auto expected = stripesDrawnInPlace (frame.width, frame.height, position, frame.scale,
                                                           frame.background, frame.foreground);
                EXPECT_TRUE (sameImage (stripesFromTheLookAndFeel (lookAndFeel, *frame.bar, frame.width, frame.height, position, frame.scale), expected))
                    << frame.width << " x " << frame.height << " at scale " << frame.scale << ", phase " << position
                    << ", background " << frame.background.toString();
            }
        }
    }

    //==============================================================================
    TEST_F (DefaultLookAndFeel, ProgressTextIsCentredInTheContrastingGrey)
    {
        double value = 0.5;
        juce::ProgressBar bar (value);
        constexpr int width = 402, height = 25;

        const auto image = paintProgressBar (lookAndFeel, bar, width, height, 0.5, "50%");
        auto ink = juce::Rectangle<int>();

        // Grows a box round the pixels in the pure text colour; the first hit starts it, so the
        // empty rectangle at 0, 0 does not pull it towards the corner.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (isColour (image, x, y, 0xffebebeb))
                    ink = ink.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : ink.getUnion ({ x, y, 1, 1 });

        ASSERT_FALSE (ink.isEmpty());
        // Two pixels of play, because letters do not fill their line evenly; the centres expected
        // are 201 and 12.
        EXPECT_NEAR (ink.getCentreX(), width / 2, 2);
        EXPECT_NEAR (ink.getCentreY(), height / 2, 2);

        // An empty text draws nothing over the bar.
        const auto empty = paintProgressBar (lookAndFeel, bar, width, height, 0.5);

        // One row is enough here, as centred text would cross the middle of the bar.
        for (int x = 0; x < width; ++x)
            ASSERT_FALSE (isColour (empty, x, height / 2, 0xffebebeb)) << "column " << x;
    }

    //==============================================================================
    juce::Image paintToggle (juce::ToggleButton& button, int width, int height)
    {
        // Must come before the snapshot, whose area is taken from the button's bounds.
        button.setSize (width, height);
        return button.createComponentSnapshot (button.getLocalBounds());
    }

    struct ToggleProbe
    {
        int x, y;
        // Two flags, because the tick does more than add ink: the outline opens where the tick
        // passes, so some pixels are set only when the button is off.
        bool inkWhenOff, inkWhenOn;
        const char* where;
    };

    // Coordinates for a row 22 pixels high; in a taller one the box moves down. The probes sit
    // where the colour is full, not on blurred edges, because they are compared exactly.
    const ToggleProbe toggleProbes[] = {
        { 2, 10, true, true, "left edge, outer half" },
        { 3, 10, true, true, "left edge, inner half" },
        { 10, 2, true, true, "top edge" },
        { 16, 12, true, true, "right edge, lower part" },
        { 17, 5, true, false, "right edge above the open corner" },
        { 6, 16, true, true, "bottom edge, left part" },
        { 11, 17, true, false, "gap in the bottom edge" },
        { 14, 16, true, true, "bottom edge, right part" },
        { 10, 14, false, true, "tick's lower corner" },
        { 13, 7, false, true, "tick's long arm" },
        { 6, 12, false, false, "inside the box" },
    };

    TEST_F (DefaultLookAndFeel, ToggleBoxOutlineOffAndOn)
    {
        for (const auto on : { false, true })
        {
            // Has no text, so the only ink in the image is the box and its tick.
            juce::ToggleButton button;
            button.setToggleState (on, juce::dontSendNotification);
            const auto image = paintToggle (button, 100, 22);

            for (const auto& probe : toggleProbes)
            {
                const auto expectInk = on ? probe.inkWhenOn : probe.inkWhenOff;
                // Pixels without ink must be fully transparent, which also shows that the toggle
                // paints no background of its own.
                EXPECT_TRUE (isColour (image, probe.x, probe.y, expectInk ? 0xffffffff : 0x00000000))
                    << (on ? "on: " : "off: ") << probe.where << " at " << probe.x << "," << probe.y;
            }
        }
    }

    TEST_F (DefaultLookAndFeel, ToggleBoxIgnoresMouseAndEnablementAndCentresVertically)
    {
        for (const auto on : { false, true })
        {
            // Painted at rest and enabled; the variants below must equal this picture in every
            // pixel.
            juce::ToggleButton reference ("Toggle");
            reference.setToggleState (on, juce::dontSendNotification);
            const auto plain = paintToggle (reference, 120, 22);

            for (const auto state : { juce::Button::buttonOver, juce::Button::buttonDown })
            {
                juce::ToggleButton button ("Toggle");
                button.setToggleState (on, juce::dontSendNotification);
                // Sized before the state is set. paintToggle then asks for the same size again,
                // which changes nothing on the button.
                button.setSize (120, 22);
                button.setState (state);
                EXPECT_TRUE (sameImage (paintToggle (button, 120, 22), plain)) << "state " << state;
            }

            juce::ToggleButton disabled ("Toggle");
            disabled.setToggleState (on, juce::dontSendNotification);
            disabled.setEnabled (false);
            EXPECT_TRUE (sameImage (paintToggle (disabled, 120, 22), plain)) << "disabled";

            // A 30-pixel row draws the same picture 4 pixels lower. The tick's square top end
            // pokes out above the 22-pixel row: clipped away at 22, visible in row 3 at 30.
            const auto taller = paintToggle (reference, 120, 30);
            // The extra 8 pixels are split evenly, 4 above and 4 below, so rows 4 to 25 must
            // repeat the 22-pixel picture.
            EXPECT_TRUE (sameImage (taller.getClippedImage ({ 0, 4, 120, 22 }).createCopy(), plain));

            // The eight rows left over from that comparison, which must be empty apart from the
            // tip of the tick.
            for (const auto row : { 0, 1, 2, 3, 26, 27, 28, 29 })
            {
                for (int x = 0; x < 120; ++x)
                {
                    // Only three pixels are exempt, and only when the button is on; they are left
                    // unjudged.
                    const auto tickTop = on && row == 3 && x >= 16 && x <= 18;

                    if (! tickTop)
                    {
                        EXPECT_EQ (taller.getPixelAt (x, row).getAlpha(), 0) << "ink at " << x << "," << row;
                    }
                }
            }
        }
    }

    TEST_F (DefaultLookAndFeel, ToggleTextStartsAtColumn27)
    {
        juce::ToggleButton button ("Toggle");
        const auto image = paintToggle (button, 200, 22);

        auto firstInkColumn = -1;

        // Starts to the right of the box, whose ink would otherwise be found first, and stops
        // after the first column with any ink.
        for (int x = 18; x < 200 && firstInkColumn < 0; ++x)
            for (int y = 0; y < 22; ++y)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    firstInkColumn = x;

        // The value stays -1 if no text was drawn, which fails here. The range up to 29 leaves
        // room for the blank space a letter may have on its left.
        EXPECT_GE (firstInkColumn, 27);
        EXPECT_LE (firstInkColumn, 29);
    }

    //==============================================================================
    TEST_F (DefaultLookAndFeel, EveryFontResolvesToLato)
    {
        const auto lato = lookAndFeel.getTypefaceForFont (juce::Font());
        ASSERT_NE (lato, nullptr);
        EXPECT_EQ (lato->getName(), "Lato");

        // Families that may be installed, a monospaced default and a name that should not exist,
        // in several sizes and styles: none of these may change the answer.
        const juce::Font fonts[] = {
            juce::Font (15.0f),
            juce::Font ("Arial", 12.0f, juce::Font::plain),
            juce::Font ("Times New Roman", 30.0f, juce::Font::bold),
            juce::Font ("Courier", 9.0f, juce::Font::italic),
            juce::Font (juce::Font::getDefaultMonospacedFontName(), 20.0f, juce::Font::bold | juce::Font::italic),
            juce::Font ("No Such Family", 40.0f, juce::Font::underlined),
        };

        for (const auto& font : fonts)
        {
            // Compares the objects and not just their names, so a second copy of the typeface
            // would fail.
            EXPECT_EQ (lookAndFeel.getTypefaceForFont (font).get(), lato.get()) << font.getTypefaceName();
            // The framework resolves fonts through the default look-and-feel.
            EXPECT_EQ (font.getTypefacePtr().get(), lato.get()) << font.getTypefaceName();
        }

        // No bold or slanted rendering is made up: a bold italic request draws plain Lato.
        auto drawnAs = [] (const juce::Font& font) {
            auto image = blankImage (200, 40);
            juce::Graphics g (image);
            g.setColour (juce::Colours::white);
            g.setFont (font);
            g.drawText ("Hamburgefonstiv", 0, 0, 200, 40, juce::Justification::centred, false);
            return image;
        };

        // The second font is built from the typeface itself, with no family name or style to
        // resolve, so it serves as the plain reference at the same height.
        EXPECT_TRUE (sameImage (drawnAs (juce::Font ("Arial", 20.0f, juce::Font::bold | juce::Font::italic)),
                                drawnAs (juce::Font (lato).withHeight (20.0f))));
    }

    //==============================================================================
    TEST_F (DefaultLookAndFeel, ColourSetOnAControlWinsOverThePalette)
    {
        double value = 0.5;
        juce::ProgressBar ownColours (value);
        ownColours.setColour (juce::ProgressBar::foregroundColourId, juce::Colours::red);
        ownColours.setColour (juce::ProgressBar::backgroundColourId, juce::Colours::blue);
        juce::ProgressBar paletteColours (value);

        const auto own = paintProgressBar (lookAndFeel, ownColours, 402, 25, 0.5);
        const auto palette = paintProgressBar (lookAndFeel, paletteColours, 402, 25, 0.5);

        // At 0.5 the fill covers columns 1 to 200, so column 100 shows the foreground and column
        // 300 the background. Row 12 is the middle of the bar, away from the frame.
        EXPECT_TRUE (isColour (own, 100, 12, 0xffff0000));
        EXPECT_TRUE (isColour (own, 300, 12, 0xff0000ff));
        EXPECT_TRUE (isColour (palette, 100, 12, progressForeground));
        EXPECT_TRUE (isColour (palette, 300, 12, progressBackground));

        // A button's own colour goes through the same brightness rules as the palette's.
        juce::TextButton button;
        button.setSize (150, 30);
        button.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff800000));
        const auto image = button.createComponentSnapshot (button.getLocalBounds());
        // Pixel 2, 2 lies outside the caption box, so it shows only the fill. At rest the factor
        // is 0.8, as in the palette's case: 0x80 is 128, which becomes about 102.
        EXPECT_TRUE (isColour (image, 2, 2, juce::Colour (0xff800000).withMultipliedBrightness (0.8f).getARGB()));
    }
}
