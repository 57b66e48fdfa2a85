#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The wizard's dark panel and the text on it: each screen's instructions, then the
    connection's status lines.

    Assistive technology reads the text as this component's title (a static text in the
    accessibility tree), so what is painted is also what a screen reader finds. The panel
    takes no mouse clicks and no keyboard focus.
*/
class TextPanel final : public juce::Component
{
public:
    TextPanel();
    ~TextPanel() override;

    /** Shows this text (and makes it the accessible title); repaints only when it changed. */
    void setText (const juce::String& newText);
    const juce::String& getText() const noexcept { return text; }

    /** Where a control lies over the panel, in the panel's coordinates; empty: nowhere. Text
        that would reach it is set in the part of the panel above it instead. */
    void setCoveredArea (juce::Rectangle<int> area);

    /** Black at 60 % in a rounded rectangle filling the bounds, with the text centred in
        all of it but the bottom 20 pixels (or above the covered area, if the text would reach
        it), shrunk until its wrapped lines fit. A word wider than a line (a path) is never
        broken across lines: its middle gives way to an ellipsis. */
    void paint (juce::Graphics&) override;

    /** The size the text is painted at: 20 pixels, unless it had to shrink to fit (12 at least). */
    float getTextHeight() const;

    /** The text as painted, one string a line, wrapped and cut as the panel sets it. */
    juce::StringArray getPaintedLines() const;

private:
    struct Layout
    {
        juce::GlyphArrangement glyphs;
        float height;
    };

    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    /** Where the text goes now: in the whole text area, or above the covered area. */
    Layout layOut() const;
    /** The text centred in the area, at the largest size from 20 pixels down whose lines fit. */
    Layout arrange (juce::Rectangle<float> area) const;

    juce::String text;
    juce::Rectangle<int> coveredArea;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TextPanel)
};
