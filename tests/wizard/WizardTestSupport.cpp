#include "WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"

#include <gtest/gtest.h>

std::unique_ptr<MainContentComponent> makeWizardWithoutUnit()
{
    simunit::Config config;
    config.unitPresent = false;
    simunit::configure (config);
    return std::make_unique<MainContentComponent>();
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return condition();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

juce::Button& findButton (MainContentComponent& wizard, const char* id)
{
    auto* button = dynamic_cast<juce::Button*> (wizard.findChildWithID (id));

    if (button == nullptr)
    {
        ADD_FAILURE() << "no button " << id;
        std::abort();
    }

    return *button;
}

void click (juce::Button& button)
{
    // The click arrives through the message loop; the button's pressed flash lasts 100 ms.
    button.triggerClick();
    pumpFor (150);
}
