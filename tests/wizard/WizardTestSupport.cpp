#include "WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"

#include <gtest/gtest.h>

std::unique_ptr<MainContentComponent> makeWizardWithoutUnit()
{
    simunit::Config config;
    config.unitPresent = false;
    simunit::configure (config);
    auto wizard = std::make_unique<MainContentComponent>();
    wizard->setConnectionClock (stillClock());
    return wizard;
}

BootLoaderClock stillClock()
{
    return { [] { return 0u; }, false };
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
    struct Landing final : juce::Button::Listener
    {
        void buttonClicked (juce::Button*) override { landed = true; }
        bool landed = false;
    };

    // Registered after the wizard, so it hears the click once the wizard has acted on it.
    Landing landing;
    button.addListener (&landing);
    button.triggerClick();
    const auto landed = pumpUntil ([&] { return landing.landed; }, 5000);
    button.removeListener (&landing);
    EXPECT_TRUE (landed) << "the click never arrived";
}
