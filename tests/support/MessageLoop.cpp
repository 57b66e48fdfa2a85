/*
 * Runs JUCE's message loop from the calling thread in slices of about 5 ms, so that timers and
 * asynchronous callbacks go on while a test waits.
 */
#include "MessageLoop.h"

#include <juce_events/juce_events.h>

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto started = juce::Time::getMillisecondCounter();

    while (! condition())
    {
        // Unsigned subtraction stays right when the millisecond counter wraps.
        if (juce::Time::getMillisecondCounter() - started >= (juce::uint32) timeoutMs)
            return condition();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}
