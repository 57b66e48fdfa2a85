#include "wizard/TextPanel.h"

#include <limits>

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

    const juce::String ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);

    /** word with characters taken out of its middle, an ellipsis in their place, until it is
        no wider than width. A path loses whole folders before its file's name; anything
        else, or a name too long even so, keeps the larger part at its end. */
    juce::String cutMiddle (const juce::String& word, const juce::Font& font, float width)
    {
        const auto separators = "/\\";

        if (const auto nameStart = word.lastIndexOfAnyOf (separators); nameStart > 0)
        {
            for (auto folderEnd = nameStart - 1; folderEnd > 0; --folderEnd)
            {
                if (! juce::String (separators).containsChar (word[folderEnd]))
                    continue;

                const auto cut = word.substring (0, folderEnd + 1) + ellipsis + word.substring (nameStart);

                if (font.getStringWidthFloat (cut) <= width)
                    return cut;
            }
        }

        for (auto kept = word.length() - 1; kept > 1; --kept)
        {
            const auto head = kept / 3;
            const auto cut = word.substring (0, head) + ellipsis + word.substring (word.length() - (kept - head));

            if (font.getStringWidthFloat (cut) <= width)
                return cut;
        }

        return ellipsis;
    }

    /** text with each word too wide for a line cut in its middle: the framework would break
        it across lines anywhere. */
    juce::String withWordsThatFit (const juce::String& text, const juce::Font& font, float width)
    {
        auto lines = juce::StringArray::fromLines (text);
        auto changed = false;

        for (auto& line : lines)
        {
            auto words = juce::StringArray::fromTokens (line, " ", {});

            for (auto& word : words)
            {
                if (font.getStringWidthFloat (word) > width)
                {
                    word = cutMiddle (word, font, width);
                    changed = true;
                }
            }

            line = words.joinIntoString (" ");
        }

        return changed ? lines.joinIntoString ("\n") : text;
    }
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

    g.setColour (juce::Colours::white);
    layOut().glyphs.draw (g);
}

TextPanel::Layout TextPanel::layOut() const
{
    const auto area = getLocalBounds().withTrimmedBottom (textBottomGap).toFloat();
    auto layout = arrange (area);

    // A short line stays where every screen has it; a longer text moves up, clear of the bar.
    if (! coveredArea.isEmpty() && layout.glyphs.getBoundingBox (0, -1, true).intersects (coveredArea.toFloat()))
        layout = arrange (area.withBottom ((float) coveredArea.getY() - coveredAreaGap).withTrimmedTop (coveredAreaGap));

    return layout;
}

TextPanel::Layout TextPanel::arrange (juce::Rectangle<float> area) const
{
    // Lines that wrap can make a screen's text taller than the panel, and the framework's
    // fitting does not shrink text with line breaks: step the size down until it fits.
    for (auto height = textHeight;; height -= textHeightStep)
    {
        const juce::Font font (height);
        Layout layout { {}, height };
        layout.glyphs.addFittedText (font, withWordsThatFit (text, font, area.getWidth()), area.getX(), area.getY(), area.getWidth(),
                                     area.getHeight(), juce::Justification::centred, maxLines, 0.0f);

        if (height <= minTextHeight || layout.glyphs.getBoundingBox (0, -1, true).getHeight() <= area.getHeight())
            return layout;
    }
}

float TextPanel::getTextHeight() const
{
    return layOut().height;
}

juce::StringArray TextPanel::getPaintedLines() const
{
    auto glyphs = layOut().glyphs;
    juce::StringArray lines;
    auto baseline = std::numeric_limits<float>::lowest();

    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
    {
        const auto& glyph = glyphs.getGlyph (i);

        if (glyph.getBaselineY() != baseline)
        {
            baseline = glyph.getBaselineY();
            lines.add ({});
        }

        lines.getReference (lines.size() - 1) += juce::String::charToString (glyph.getCharacter());
    }

    lines.trim();
    return lines;
}

std::unique_ptr<juce::AccessibilityHandler> TextPanel::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::staticText);
}
