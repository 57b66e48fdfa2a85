#pragma once

#include "style/VarnholtLookAndFeel.h"

#include <gtest/gtest.h>

namespace quelbrin_test
{
    /** The look-and-feel with its stripe clock pinned, so that the stripes' phase is known. */
    class PinnedClockLookAndFeel final : public VarnholtLookAndFeel
    {
    public:
        void pinClock (juce::uint32 milliseconds)
        {
            setStripeClock ([milliseconds] { return milliseconds; });
        }
    };

    /** Installs a fresh look-and-feel as the default for one test, as the wizard does for the app. */
    class DefaultLookAndFeel : public ::testing::Test
    {
    protected:
        DefaultLookAndFeel() { juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); }
        ~DefaultLookAndFeel() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }

        PinnedClockLookAndFeel lookAndFeel;
    };

    inline juce::Image blankImage (int width, int height)
    {
        return juce::Image (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    }

    inline bool sameImage (const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds())
            return false;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;

        return true;
    }
}
