#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** What never changes behind a component's children, drawn once into an image at the
    screen's pixel scale and copied on every later paint: the wizard's backdrop (a picture,
    the logo with its blurred shadow, the title) need not be drawn afresh whenever the text
    or a button above it changes. */
class BackdropCache final
{
public:
    using Painter = std::function<void (juce::Graphics&)>;

    BackdropCache() = default;

    /** Draws the backdrop over area (the component's local bounds). paintBackdrop draws it
        afresh into the image whenever the area or the pixel scale is not the cached image's;
        otherwise the image is copied. */
    void draw (juce::Graphics& g, juce::Rectangle<int> area, const Painter& paintBackdrop);

private:
    juce::Image image;
    juce::Rectangle<int> imageArea;
    float imageScale = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BackdropCache)
};
