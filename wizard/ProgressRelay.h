#pragma once

#include <juce_events/juce_events.h>

#include <atomic>

/** Hands a progress value written whole on another thread to the plain double that
    juce::ProgressBar reads by reference, copying it on the message thread. */
class ProgressRelay final : private juce::Timer
{
public:
    /** Both referents must outlive the relay. Copies at once, then on every tick. */
    ProgressRelay (const std::atomic<double>& source, double& target);
    ~ProgressRelay() override;

private:
    void refresh() noexcept;
    void timerCallback() override;

    // The bar reads its value every 30 ms: a relay that ticks in step with it costs the
    // message thread no wake-up of its own.
    static constexpr int intervalMs = 30;

    const std::atomic<double>& source;
    double& target;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressRelay)
};
