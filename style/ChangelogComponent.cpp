#include "style/ChangelogComponent.h"

#include "BinaryData.h"

#include <algorithm>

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

    // The tabs sit on the text view's top edge; their 24-pixel height gives a 19-pixel caption.
    constexpr int tabWidth = 110;
    constexpr int tabHeight = 24;
    constexpr int tabRadioGroup = 1;

    // The text view first, so that a screen reader starts in the text.
    constexpr int editorFocusOrder = 1;
    constexpr int firstTabFocusOrder = 2;
    constexpr int closeButtonFocusOrder = 4;

    const char* const editorTitle = "Changelog";

    juce::String readChangelog (const char* data, int size)
    {
        // The stream keeps its own copy of the bytes.
        juce::MemoryInputStream stream (data, static_cast<size_t> (size), true);
        return stream.readEntireStreamAsString();
    }

    const char* modelName (ChangelogModel model)
    {
        return model == ChangelogModel::tarvik ? "Tarvik" : "Ostrel";
    }
}

//==============================================================================
ChangelogComponent::ChangelogComponent (ChangelogModel modelFirst)
    : closeButton ("Close"),
      ostrelText (readChangelog (BinaryData::VH_OC_changelog_txt, BinaryData::VH_OC_changelog_txtSize)),
      tarvikText (readChangelog (BinaryData::VH_TC_changelog_txt, BinaryData::VH_TC_changelog_txtSize))
{
    addAndMakeVisible (closeButton);
    closeButton.setExplicitFocusOrder (closeButtonFocusOrder);

    // Closing goes through the window exactly like its own close box, so the window
    // alone decides how it goes away.
    closeButton.onClick = [this] {
        if (auto* window = getTopLevelComponent())
            window->userTriedToCloseWindow();
    };

    changelogEditor.setMultiLine (true, true);
    changelogEditor.setReadOnly (true);
    changelogEditor.setCaretVisible (false);
    changelogEditor.setFont (juce::Font (editorFontHeight, juce::Font::plain));
    changelogEditor.setTitle (editorTitle);
    changelogEditor.setExplicitFocusOrder (editorFocusOrder);
    addAndMakeVisible (changelogEditor);

    for (size_t i = 0; i < tabs.size(); ++i)
    {
        auto& tab = tabs[i];
        tab.setClickingTogglesState (true);
        tab.setRadioGroupId (tabRadioGroup);
        tab.setConnectedEdges (i == 0 ? juce::Button::ConnectedOnRight : juce::Button::ConnectedOnLeft);
        tab.setExplicitFocusOrder (firstTabFocusOrder + (int) i);
        tab.onClick = [this, i] {
            // The shown tab clicked again keeps its place in the text.
            if (tabModels[i] != shownModel)
                show (tabModels[i]);
        };
        addAndMakeVisible (tab);
    }

    showModelFirst (modelFirst);
    setSize (initialSize, initialSize);
}

ChangelogComponent::~ChangelogComponent() = default;

//==============================================================================
void ChangelogComponent::showModelFirst (ChangelogModel model)
{
    const auto first = model == ChangelogModel::tarvik ? ChangelogModel::tarvik : ChangelogModel::ostrel;
    tabModels = { first, first == ChangelogModel::ostrel ? ChangelogModel::tarvik : ChangelogModel::ostrel };

    for (size_t i = 0; i < tabs.size(); ++i)
        tabs[i].setButtonText (modelName (tabModels[i]));

    show (first);
}

ChangelogModel ChangelogComponent::getShownModel() const noexcept
{
    return shownModel;
}

void ChangelogComponent::show (ChangelogModel model)
{
    shownModel = model;

    for (size_t i = 0; i < tabs.size(); ++i)
        tabs[i].setToggleState (tabModels[i] == model, juce::dontSendNotification);

    // Its CR LF pairs stay in the string; the text view shows each pair as one line break.
    changelogEditor.setText (model == ChangelogModel::tarvik ? tarvikText : ostrelText, false);
    changelogEditor.setCaretPosition (0);
}

//==============================================================================
void ChangelogComponent::paint (juce::Graphics&)
{
}

void ChangelogComponent::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();

    for (size_t i = 0; i < tabs.size(); ++i)
        tabs[i].setBounds (margin + (int) i * tabWidth, margin, tabWidth, tabHeight);

    changelogEditor.setBounds (margin, margin + tabHeight, width - 2 * margin,
                               std::max (0, height - buttonStripHeight - tabHeight));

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
