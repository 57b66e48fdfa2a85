#include "wizard/TextPanel.h"

namespace
{
    const juce::Colour panelColour { 0x99000000 };
    constexpr float cornerSize = 10.0f;

    constexpr int textBottomGap = 20;
    constexpr float coveredAreaGap = 10.0f;   // around text set above a covered area: from the panel's top and from the area
    constexpr int maxLines = 10;
    constexpr float textHeight = 20.0f;
    constexpr float textHeightStep = 0.5f;
    constexpr float minTextHeight = 12.0f;
}

TextPanel::TextPanel()
{
    setInterceptsMouseClicks (false, false);
    setWantsKeyboardFocus (false);
}

TextPanel::~TextPanel() = default;

void TextPanel::setText (const juce::String& newText)
{
    if (newText == text)
        return;

    text = newText;
    setTitle (text);
    repaint();

    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::titleChanged);
}

void TextPanel::setCoveredArea (juce::Rectangle<int> area)
{
    if (area == coveredArea)
        return;

    coveredArea = area;
    repaint();
}

void TextPanel::paint (juce::Graphics& g)
{
    g.setColour (panelColour);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), cornerSize);

    const auto area = getLocalBounds().withTrimmedBottom (textBottomGap).toFloat();
    auto glyphs = arrange (area);

    // A short line stays where every screen has it; a longer text moves up, clear of the bar.
    if (! coveredArea.isEmpty() && glyphs.getBoundingBox (0, -1, true).intersects (coveredArea.toFloat()))
        glyphs = arrange (area.withBottom ((float) coveredArea.getY() - coveredAreaGap).withTrimmedTop (coveredAreaGap));

    g.setColour (juce::Colours::white);
    glyphs.draw (g);
}

juce::GlyphArrangement TextPanel::arrange (juce::Rectangle<float> area) const
{
    // Lines that wrap can make a screen's text taller than the panel, and the framework's
    // fitting does not shrink text with line breaks: step the size down until it fits.
    for (auto height = textHeight;; height -= textHeightStep)
    {
        juce::GlyphArrangement glyphs;
        glyphs.addFittedText (juce::Font (height), text, area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                              juce::Justification::centred, maxLines, 0.0f);

        if (height <= minTextHeight || glyphs.getBoundingBox (0, -1, true).getHeight() <= area.getHeight())
            return glyphs;
    }
}

std::unique_ptr<juce::AccessibilityHandler> TextPanel::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::staticText);
}
