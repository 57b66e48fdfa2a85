#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

class SleepInhibitor;

/** When the computer is kept awake during a run: for exactly as long as the unit's flash is
    at stake (from the erase request until the run ends, however it ends), and never because
    of it a failed update. Says once in the run's record how the lock request went. Used on
    the run's own thread only. */
class WakeKeeper final
{
public:
    /** note: how the record hears the lock's outcome ("held", "no system bus", ...). */
    explicit WakeKeeper (std::function<void (const juce::String&)> note);
    ~WakeKeeper();

    /** Holds the lock while atStake, lets it go once not; cheap to call after every step. */
    void follow (bool atStake);

private:
    const std::function<void (const juce::String&)> note;
    std::unique_ptr<SleepInhibitor> inhibitor;
    bool outcomeNoted = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WakeKeeper)
};
