#pragma once

#include "wizard/MainContentComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** Stands in for the real application: counts quit requests instead of quitting. */
class TestApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Quelbrin tests"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    void initialise (const juce::String&) override {}
    void shutdown() override {}
    void systemRequestedQuit() override { ++quitRequests; }

    static TestApplication& get() { return *dynamic_cast<TestApplication*> (getInstance()); }

    int quitRequests = 0;
};

/** A fresh wizard with no unit attached. Its connections keep still time and tick only
    when the test ticks them (getBootLoader()->tick()), so nothing happens behind its back. */
std::unique_ptr<MainContentComponent> makeWizardWithoutUnit();

/** A clock whose time stands still and whose connections tick only when told. */
BootLoaderClock stillClock();

/** Runs the message loop until the condition holds or the time is up; returns the condition. */
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs);

/** Runs the message loop for the given time. */
void pumpFor (int milliseconds);

/** The wizard's child with this component ID, as a button. */
juce::Button& findButton (MainContentComponent& wizard, const char* id);

/** Clicks like a user: the click is delivered through the message loop; returns once it has
    reached the button's listeners. */
void click (juce::Button& button);
