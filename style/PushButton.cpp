/*
 * Turns an unmodified Return or Space into a click posted through triggerClick.
 */
#include "style/PushButton.h"

PushButton::PushButton (const juce::String& caption)
    : juce::TextButton (caption)
{
}

PushButton::~PushButton() = default;

bool PushButton::keyPressed (const juce::KeyPress& key)
{
    const auto pressesButton = (key.isKeyCode (juce::KeyPress::returnKey) || key.isKeyCode (juce::KeyPress::spaceKey)) && ! key.getModifiers().isAnyModifierKeyDown();

    // A disabled button does not consume the key either, so its parents may.
    if (! pressesButton || ! isEnabled())
        return false;

    triggerClick();
    return true;
}
