/*
 * Paints a backdrop through a cached image, calling the painter only when the area or pixel scale
 * changes; a painter that would draw something else is not noticed.
 */
#include "wizard/BackdropCache.h"

void BackdropCache::draw (juce::Graphics& g, juce::Rectangle<int> area, const Painter& paintBackdrop)
{
    const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const auto pixels = (area.toFloat() * scale).getSmallestIntegerContainer();

    // Also keeps the divisions below from meeting a zero-sized image.
    if (pixels.isEmpty())
        return;

    if (! image.isValid() || area != imageArea || scale != imageScale)
    {
        // Drawn at the screen's own resolution, so that a scaled display gets no blur.
        image = juce::Image (juce::Image::ARGB, pixels.getWidth(), pixels.getHeight(), true);
        juce::Graphics layers (image);
        // Moves the area's corner to the image's origin first, then scales.
        layers.addTransform (juce::AffineTransform::translation ((float) -area.getX(), (float) -area.getY())
                                 .scaled (scale));
        paintBackdrop (layers);

        imageArea = area;
        imageScale = scale;
    }

    // Uses the real size ratio, not 1 / scale, because pixels were rounded up: 301 at 1.5 needs
    // 452.
    g.drawImageTransformed (image, juce::AffineTransform::scale ((float) area.getWidth() / (float) image.getWidth(),
                                                                 (float) area.getHeight() / (float) image.getHeight())
                                       .translated ((float) area.getX(), (float) area.getY()));
}
