#include "style/ChangelogWindow.h"

#include "style/NativeWindowName.h"

namespace
{
    const juce::Colour windowBackground { 0xff36383d };
}

//==============================================================================
ChangelogWindow::ChangelogWindow (ChangelogModel modelFirst)
    : juce::DocumentWindow ("Changelog", windowBackground, juce::DocumentWindow::closeButton, true),
      content (modelFirst)
{
    setUsingNativeTitleBar (true);
    setResizable (false, false);

    // When the window is activated the keyboard goes on to the text view, so that a screen
    // reader starts there and the keys scroll it; Escape still reaches keyPressed.
    setWantsKeyboardFocus (false);

    // The content is a member: the window must not delete it a second time.
    setContentNonOwned (&content, true);
    setAlwaysOnTop (true);
}

ChangelogWindow::~ChangelogWindow() = default;

void ChangelogWindow::showModelFirst (ChangelogModel model)
{
    content.showModelFirst (model);
}

ChangelogModel ChangelogWindow::getShownModel() const noexcept
{
    return content.getShownModel();
}

//==============================================================================
bool ChangelogWindow::keyPressed (const juce::KeyPress& key)
{
    const auto modifiers = key.getModifiers();

    if (key.isKeyCode (juce::KeyPress::escapeKey) && ! modifiers.isShiftDown() && ! modifiers.isCtrlDown() && ! modifiers.isAltDown())
    {
        delete this;
        return true;
    }

    return false;
}

void ChangelogWindow::closeButtonPressed()
{
    delete this;
}

void ChangelogWindow::parentHierarchyChanged()
{
    juce::DocumentWindow::parentHierarchyChanged();
    setNativeWindowName (*this);
}

void ChangelogWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();

    if (isShowing())
        focusWatch.watch();
}
