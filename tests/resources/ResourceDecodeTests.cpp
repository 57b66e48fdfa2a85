/*
 * Decodes the compiled-in background, icon and logo through JUCE and checks the pixels and
 * outlines that come out. For the Windows icon it also picks pixels straight out of the .ico bytes
 * and compares them with averages computed from the decoded icon, so the two sides share no
 * decoder. The logo tests each load their own path, which lets one of them scale its copy to the
 * wizard's layout. Undecodable data gives an invalid image, so the picture tests assert validity
 * before they read pixels.
 */
#include "ResourceBytes.h"
#include "tests/support/TestPaths.h"

#include <BinaryData.h>
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cmath>
#include <map>
#include <vector>

namespace
{
    using namespace resourcetest;

    // Wizard layout in pixels. The logo gets 600 - 2 * 50 = 500 pixels of width from y = 20, and
    // the title band is searched from x = 60 to 540. These are plain literals, so a layout change
    // elsewhere does not reach them.
    constexpr int wizardWidth = 600;
    constexpr float logoMargin = 50.0f;
    constexpr float logoTop = 20.0f;
    constexpr float titleTop = 125.0f;
    constexpr float titleLeft = 60.0f;
    constexpr float titleRight = 540.0f;

    // JUCE recognises the format from the data itself. On failure the image is invalid, not an
    // exception, so callers must check isValid() first.
    juce::Image decode (const char* data, int size)
    {
        return juce::ImageFileFormat::loadFrom (data, static_cast<size_t> (size));
    }

    juce::Path loadLogo()
    {
        juce::Path path;
        path.loadPathFromData (BinaryData::logo_path, static_cast<size_t> (BinaryData::logo_pathSize));
        return path;
    }

    /** Colour channels times alpha, 0..255, as an area average must treat them. */
    std::array<double, 4> premultiplied (juce::Colour c)
    {
        // White at alpha 128 becomes 128, 128, 128, 128. A fully transparent pixel contributes
        // zero whatever colour is stored under it, so hidden colours cannot tint an average.
        const auto a = c.getAlpha() / 255.0;
        return { c.getRed() * a, c.getGreen() * a, c.getBlue() * a, double (c.getAlpha()) };
    }

    //==============================================================================
    TEST (PictureDecoding, BackgroundIsAnOpaqueDark600By400Picture)
    {
        const auto image = decode (BinaryData::background_png, BinaryData::background_pngSize);
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), 600);
        EXPECT_EQ (image.getHeight(), 400);

        // Averaged over the picture on a 0..1 scale, where the button grey 0x33 is 51 / 255 = 0.2,
        // the limit used below.
        double brightness = 0.0;

        for (int y = 0; y < image.getHeight(); ++y)
        {
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto pixel = image.getPixelAt (x, y);
                // A fatal assertion, so the first translucent pixel ends the test instead of up to
                // 240,000 failures being printed.
                ASSERT_EQ (pixel.getAlpha(), 0xff) << x << ", " << y;
                brightness += pixel.getPerceivedBrightness();
            }
        }

        // Dark enough for white text, and darker than the 0xff333333 buttons.
        EXPECT_LT (brightness / (image.getWidth() * image.getHeight()), 0.2);
    }

    TEST (PictureDecoding, IconIsA256PixelPlateWithTransparentCorners)
    {
        const auto image = decode (BinaryData::icon_png, BinaryData::icon_pngSize);
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), 256);
        EXPECT_EQ (image.getHeight(), 256);
        EXPECT_TRUE (image.hasAlphaChannel());

        for (auto [x, y] : { std::pair { 0, 0 }, { 255, 0 }, { 0, 255 }, { 255, 255 } })
            EXPECT_EQ (image.getPixelAt (x, y).getAlpha(), 0) << x << ", " << y;

        EXPECT_EQ (image.getPixelAt (128, 128).getAlpha(), 0xff);
    }

    //==============================================================================
    /** The 32-bit bitmap of an .ico image: bottom-up BGRA rows after a 40-byte header. */
    juce::Colour bitmapPixel (std::string_view bitmap, int size, int x, int y)
    {
        // Row 0 is stored last: with size 16, pixel (0, 0) is at 40 + 15 * 16 * 4 = 1000, and
        // pixel (0, 15) at 40.
        const auto offset = 40 + static_cast<size_t> (((size - 1 - y) * size + x) * 4);
        const auto byte = [&] (size_t i) { return static_cast<uint8_t> (bitmap[offset + i]); };
        return juce::Colour (byte (2), byte (1), byte (0), byte (3));
    }

    // Reads the one-bit mask that follows the colour rows, also bottom-up. A set bit means
    // transparent.
    bool maskBit (std::string_view bitmap, int size, int x, int y)
    {
        // Mask rows are padded to whole 32-bit words: size 16 gives 4 bytes and size 48 gives 8,
        // not 6. Within a byte the leftmost pixel is the highest bit, so x = 10 is bit 0x20 of
        // byte 1.
        const auto stride = (size + 31) / 32 * 4;
        const auto offset = 40 + static_cast<size_t> (size * size * 4 + (size - 1 - y) * stride + x / 8);
        return (static_cast<uint8_t> (bitmap[offset]) & (0x80 >> (x % 8))) != 0;
    }

    /** For each target index, the source indices it covers and their shares. */
    std::vector<std::vector<std::pair<int, double>>> areaWeights (int source, int target)
    {
        std::vector<std::vector<std::pair<int, double>>> weights (static_cast<size_t> (target));
        // For source 5 and target 2 the scale is 2.5. Target 0 takes sources 0, 1 and 2 with
        // shares 0.4, 0.4 and 0.2; target 1 takes 2, 3 and 4 with 0.2, 0.4 and 0.4. Source 2 is
        // split between them, and each target's shares add up to 1.
        const auto scale = double (source) / target;

        for (int t = 0; t < target; ++t)
            for (int s = int (t * scale); s < (t + 1) * scale; ++s)
                weights[size_t (t)].push_back ({ s, (std::min ((t + 1) * scale, s + 1.0) - std::max (t * scale, double (s))) / scale });

        return weights;
    }

    TEST (WindowsIconPixels, BitmapsAreAreaAveragesOfTheIcon)
    {
        const auto file = readFile (testpaths::windowsIconFile);
        // An unreadable file arrives as an empty string and stops here. The 6-byte header and four
        // 16-byte directory entries must be present before their fields are read.
        ASSERT_GT (file.size(), 6u + 4 * 16u);
        const auto icon = decode (BinaryData::icon_png, BinaryData::icon_pngSize);
        ASSERT_TRUE (icon.isValid());

        for (int entry = 0; entry < 3; ++entry)
        {
            const auto directory = 6 + 16 * static_cast<size_t> (entry);
            const int size = static_cast<int> (littleEndian (file, directory, 1));
            // The directory entry holds the length at +8 and the offset at +12. The view points
            // into file, which must outlive it.
            const auto bitmap = std::string_view (file).substr (littleEndian (file, directory + 12, 4),
                                                                littleEndian (file, directory + 8, 4));
            ASSERT_EQ (littleEndian (bitmap, 4, 4), static_cast<uint32_t> (size));
            // One table serves both axes, which relies on the icon being square.
            const auto weights = areaWeights (icon.getWidth(), size);
            double worst = 0.0;

            for (int y = 0; y < size; ++y)
            {
                for (int x = 0; x < size; ++x)
                {
                    std::array<double, 4> expected {};

                    for (auto [sy, wy] : weights[size_t (y)])
                        for (auto [sx, wx] : weights[size_t (x)])
                        {
                            const auto p = premultiplied (icon.getPixelAt (sx, sy));

                            for (size_t c = 0; c < 4; ++c)
                                expected[c] += p[c] * wx * wy;
                        }

                    const auto pixel = bitmapPixel (bitmap, size, x, y);
                    const auto found = premultiplied (pixel);

                    for (size_t c = 0; c < 4; ++c)
                        worst = std::max (worst, std::abs (found[c] - expected[c]));

                    EXPECT_EQ (maskBit (bitmap, size, x, y), pixel.getAlpha() == 0) << size << ": " << x << ", " << y;
                }
            }

            // A flipped, mirrored or channel-swapped bitmap misses by far more.
            EXPECT_LT (worst, 3.0) << size << " x " << size;
        }
    }

    //==============================================================================
    TEST (Logo, LoadsAsANonZeroWindingOutlineAboutFourAndAHalfTimesAsWideAsHigh)
    {
        juce::MemoryInputStream stream (BinaryData::logo_path, static_cast<size_t> (BinaryData::logo_pathSize), false);
        juce::Path path;
        path.loadPathFromStream (stream);

        // Loading from a stream, unlike loadLogo(), leaves a position to check.
        EXPECT_TRUE (stream.isExhausted()) << "bytes after the end marker";
        ASSERT_FALSE (path.isEmpty());
        EXPECT_TRUE (path.isUsingNonZeroWinding());

        const auto bounds = path.getBounds();
        EXPECT_NEAR (bounds.getWidth() / bounds.getHeight(), 4.5f, 0.25f);

        // In the wizard the logo is 500 pixels wide, so about 110 pixels high.
        const auto boxHeight = float (wizardWidth - 100) * bounds.getHeight() / bounds.getWidth();
        // This narrows the ratio test: 500 / 116 puts the lower limit at about 4.31 rather than
        // 4.25.
        EXPECT_NEAR (boxHeight, 110.0f, 6.0f);
    }

    TEST (Logo, CountersRunAgainstTheirLettersAndStayOpen)
    {
        const auto path = loadLogo();
        std::map<int, double> areas;
        std::map<int, juce::Point<double>> sums;
        std::map<int, int> counts;
        int subPath = -1;

        for (juce::PathFlatteningIterator it (path); it.next();)
        {
            // The iterator numbers the segments within each sub-path from 0.
            if (it.subPathIndex == 0)
                ++subPath;

            // Shoelace sum, twice the signed area. With y pointing down, a closed loop that runs
            // clockwise on screen comes out positive, and one running the other way negative.
            areas[subPath] += double (it.x1) * it.y2 - double (it.x2) * it.y1;
            sums[subPath] += { it.x1, it.y1 };
            ++counts[subPath];
        }

        int outlines = 0, counters = 0;

        for (const auto& [index, area] : areas)
        {
            if (area > 0)
            {
                ++outlines;
                continue;
            }

            // Non-zero winding leaves a counter empty only when it runs the other way.
            ++counters;
            // The mean of the segment start points, which lies inside any convex outline, serves
            // as a probe for the hole.
            const auto centre = sums[index] / double (counts[index]);
            EXPECT_FALSE (path.contains (float (centre.x), float (centre.y))) << "counter " << index;
        }

        // A counter turned to run like its letter would be taken for an outline and never probed.
        // The counts catch that, as they would become 10 and 2.
        EXPECT_EQ (outlines, 9) << "the eight letters of VARNHOLT and the rule under them";
        EXPECT_EQ (counters, 3) << "A, R and O";
    }

    TEST (Logo, LeavesRoomForTheTitleUnderIt)
    {
        // Scaled as the wizard scales it, the logo must not run into the title, which
        // the wizard draws from y = 125 down, centred and nearly as wide as the logo.
        auto path = loadLogo();
        const auto boxWidth = float (wizardWidth) - 2 * logoMargin;
        const auto bounds = path.getBounds();
        // The box has the logo's own proportions, so it is filled exactly. At a ratio of 4.5 it
        // ends near 20 + 111 = 131, below the title's top at 125, which is why the outline is
        // probed in half-pixel steps instead of comparing bounds.
        path.applyTransform (path.getTransformToScaleToFit (logoMargin, logoTop, boxWidth,
                                                            boxWidth * bounds.getHeight() / bounds.getWidth(),
                                                            true, juce::Justification::centred));

        for (float y = titleTop; y < path.getBounds().getBottom(); y += 0.5f)
            for (float x = titleLeft; x <= titleRight; x += 0.5f)
                ASSERT_FALSE (path.contains (x, y)) << x << ", " << y;
    }
}
