#include "style/StripeCache.h"

#include <cmath>

namespace
{
    // A scale within this of a whole number copies as a whole-pixel blit (the renderer's own tolerance is 0.002).
    constexpr float wholeScaleTolerance = 0.001f;

    /** The desktop scale as a whole number, or 0 where it is not one. */
    int wholeScaleOf (juce::Graphics& g)
    {
        const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();
        const auto whole = std::round (scale);

        return whole >= 1.0f && std::abs (scale - whole) < wholeScaleTolerance ? (int) whole : 0;
    }
}

//==============================================================================
StripeCache::StripeCache() = default;
StripeCache::~StripeCache() = default;

bool StripeCache::Key::operator== (const Key& other) const noexcept
{
    return width == other.width && height == other.height && scale == other.scale && background == other.background && foreground == other.foreground;
}

//==============================================================================
void StripeCache::draw (juce::Graphics& g, int width, int height, int position, juce::Colour background,
                        juce::Colour foreground)
{
    if (width < 1 || height < 1)
        return;

    const auto scale = wholeScaleOf (g);

    // A translucent background blends with what lies under the bar, which no image can hold.
    if (scale == 0 || ! background.isOpaque())
    {
        fillStripes (g, width, height, position, foreground);
        return;
    }

    const Key key { width, height, scale, background, foreground };

    if (! (key == drawnFor) || ! stripes.isValid())
        redraw (key);

    // The image's opacity is the current colour's alpha: a translucent foreground must not thin it.
    g.setOpacity (1.0f);
    g.drawImageTransformed (stripes, juce::AffineTransform::scale (1.0f / (float) scale)
                                         .translated ((float) -position, 0.0f));

    // The framework's edge table moves an edge past its right bound onto the last sub-pixel
    // inside it, so stripes drawn in place leave a trace one level deep in the bar's last
    // column; the image knows no such bound there, so that column is drawn in place.
    juce::Graphics::ScopedSaveState lastColumn (g);
    g.reduceClipRegion (width - 1, 0, 1, height);
    g.setColour (background);
    g.fillRect (width - 1, 0, 1, height);
    fillStripes (g, width, height, position, foreground);
}

void StripeCache::fillStripes (juce::Graphics& g, int width, int height, int position, juce::Colour foreground)
{
    const auto stripeWidth = 2 * height;
    const auto h = (float) height;

    // Each stripe is a parallelogram h wide leaning right going up, with a gap as wide, and a
    // one-pixel margin at the top and bottom.
    juce::Path path;

    for (auto x = (float) -position; x < (float) (width + stripeWidth); x += (float) stripeWidth)
        path.addQuadrilateral (x, 1.0f, x + h, 1.0f, x, h - 1.0f, x - h, h - 1.0f);

    g.setColour (foreground);
    g.fillPath (path);
}

void StripeCache::redraw (const Key& key)
{
    // One period wider than the bar: copied up to a period to the left, it still covers the bar.
    const auto width = key.width + 2 * key.height;

    stripes = juce::Image (juce::Image::ARGB, width * key.scale, key.height * key.scale, true,
                           juce::SoftwareImageType());
    {
        juce::Graphics g (stripes);
        g.addTransform (juce::AffineTransform::scale ((float) key.scale));
        g.fillAll (key.background);
        fillStripes (g, width, key.height, 0, key.foreground);
    }

    drawnFor = key;
}
