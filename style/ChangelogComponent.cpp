#include "style/ChangelogComponent.h"

#include "BinaryData.h"

namespace
{
    constexpr float editorFontHeight = 15.0f;
    constexpr int initialSize = 100;

    constexpr int margin = 10;
    constexpr int buttonStripHeight = 80;
    constexpr int buttonOffsetFromCentre = 80;
    constexpr int buttonDistanceFromBottom = 50;
    constexpr int buttonWidth = 150;
    constexpr int buttonHeight = 30;

    const char* const editorTitle = "Changelog";
}

//==============================================================================
ChangelogComponent::ChangelogComponent()
    : closeButton ("Close")
{
    addAndMakeVisible (closeButton);

    // Closing goes through the window exactly like its own close box, so the window
    // alone decides how it goes away.
    closeButton.onClick = [this] {
        if (auto* window = getTopLevelComponent())
            window->userTriedToCloseWindow();
    };

    // The stream keeps its own copy of the bytes.
    juce::MemoryInputStream stream (BinaryData::VH_OC_changelog_txt,
                                    static_cast<size_t> (BinaryData::VH_OC_changelog_txtSize), true);
    changelogText = stream.readEntireStreamAsString();

    changelogEditor.setMultiLine (true, true);
    changelogEditor.setReadOnly (true);
    changelogEditor.setCaretVisible (false);
    changelogEditor.setFont (juce::Font (editorFontHeight, juce::Font::plain));
    changelogEditor.setText (changelogText);
    changelogEditor.setTitle (editorTitle);
    addAndMakeVisible (changelogEditor);

    setSize (initialSize, initialSize);
}

ChangelogComponent::~ChangelogComponent() = default;

//==============================================================================
void ChangelogComponent::paint (juce::Graphics&)
{
}

void ChangelogComponent::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();

    changelogEditor.setBounds (margin, margin, width - 2 * margin, height - buttonStripHeight);

    // Deliberately 5 pixels left of centre (a 150-pixel button placed from an 80-pixel offset).
    closeButton.setBounds (width / 2 - buttonOffsetFromCentre, height - buttonDistanceFromBottom,
                           buttonWidth, buttonHeight);
}

bool ChangelogComponent::keyPressed (const juce::KeyPress& key)
{
    // The text view's own viewport knows these keys; it only never sees them.
    for (auto* child : changelogEditor.getChildren())
        if (auto* viewport = dynamic_cast<juce::Viewport*> (child))
            return viewport->keyPressed (key);

    return false;
}
