#pragma once

#include "style/ChangelogComponent.h"
#include "style/KeyboardFocusWatch.h"

/**
    The small always-on-top window that shows the changelog.

    It owns itself: every way of closing it (its title bar's close button, the Close
    button, Escape) deletes it, so an opener keeps only a Component::SafePointer.
*/
class ChangelogWindow final : public juce::DocumentWindow
{
public:
    /** Builds the window on the desktop, still hidden, with modelFirst's changelog in the
        first tab and shown (none: the Ostrel Compressor's); the opener sizes and shows it. */
    explicit ChangelogWindow (ChangelogModel modelFirst = ChangelogModel::none);

    ~ChangelogWindow() override;

    /** Gives model the first tab and shows its text from the top, as when the window is built for it. */
    void showModelFirst (ChangelogModel model);

    /** The model whose changelog shows: ostrel or tarvik. */
    ChangelogModel getShownModel() const noexcept;

    //==============================================================================
    /** Escape with none of Shift, Ctrl and Alt deletes the window and returns true; any other key returns false. */
    bool keyPressed (const juce::KeyPress& key) override;

    /** Deletes the window. */
    void closeButtonPressed() override;

    /** Each new native window gets the name that window lists read (setNativeWindowName). */
    void parentHierarchyChanged() override;

    /** Shown, the window sees that the keyboard reaches its text view once it is activated (KeyboardFocusWatch). */
    void visibilityChanged() override;

private:
    //==============================================================================
    ChangelogComponent content;
    KeyboardFocusWatch focusWatch { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangelogWindow)
};
