#pragma once

#include "style/PushButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

/** Which compressor's changelog comes first: none while no unit has said which model it is. */
enum class ChangelogModel
{
    none,
    ostrel,
    tarvik
};

/**
    The changelog window's content: the two compressors' changelogs as read-only, word-wrapped
    text under a row of two tabs named after the models, with a Close button under it.

    The model at hand has the first tab and its text shows; with no model known the Ostrel
    Compressor's comes first and the Tarvik Compressor's is one tab away.

    The keyboard: the text view comes first (a screen reader reads it through its text
    interface, titled "Changelog"), then the two tabs (radio buttons), then the Close button;
    the arrow keys, Page Up, Page Down, Home and End scroll the text from any of them.
*/
class ChangelogComponent final : public juce::Component
{
public:
    /** Builds the buttons and the text view and loads the embedded changelogs, modelFirst's
        in the first tab and shown; the size is 100 x 100. */
    explicit ChangelogComponent (ChangelogModel modelFirst = ChangelogModel::none);

    ~ChangelogComponent() override;

    //==============================================================================
    /** Gives model the first tab and shows its text from the top; none gives Ostrel the first tab. */
    void showModelFirst (ChangelogModel model);

    /** The model whose changelog the text view shows: ostrel or tarvik, never none. */
    ChangelogModel getShownModel() const noexcept;

    //==============================================================================
    /** Draws nothing: the window's background shows around the children. */
    void paint (juce::Graphics& g) override;

    /** Puts the tabs and the text view 10 pixels in from the edges, with the button in the 80-pixel strip under them. */
    void resized() override;

    /** Scrolls the text for the keys listed above, which the read-only text view leaves to its parents. */
    bool keyPressed (const juce::KeyPress& key) override;

private:
    //==============================================================================
    void show (ChangelogModel model);

    PushButton closeButton;
    juce::TextEditor changelogEditor;
    std::array<PushButton, 2> tabs;
    std::array<ChangelogModel, 2> tabModels { ChangelogModel::ostrel, ChangelogModel::tarvik };
    ChangelogModel shownModel = ChangelogModel::ostrel;
    juce::String ostrelText, tarvikText;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangelogComponent)
};
