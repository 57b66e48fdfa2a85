#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

class SleepInhibitor;

/** When the computer is kept awake during a run: only while something is written to the
    unit or awaited from it (from the erase request on, never while the run is stalled), and
    never because of it a failed update. Says in the run's record how each request for the
    locks went and when they were let go: a stall lets them go, a late answer that resumes the
    run asks again. Used on the run's own thread only. */
class WakeKeeper final
{
public:
    /** note: how the record hears the locks' state ("kept awake", "released", ...). */
    explicit WakeKeeper (std::function<void (const juce::String&)> note);
    ~WakeKeeper();

    /** Holds the locks while keepAwake, lets them go once not; cheap to call after every step.
        stalled says why they go, for the record. */
    void follow (bool keepAwake, bool stalled = false);

    /** The run is about to tell its ending: lets the locks go, so that the record's last line
        is the ending, and has the record say how they stood ("not asked yet" if never). */
    void runEnding();

    /** The record's line for a run that never asked for the locks. */
    static constexpr const char* notAskedLine = "not asked yet";

private:
    /** Notes the request's outcome once it is known, if not yet noted. */
    void noteOutcome();
    void letGo (const char* why);

    const std::function<void (const juce::String&)> note;
    std::unique_ptr<SleepInhibitor> inhibitor;
    bool outcomeNoted = false;
    bool asked = false;   // locks were asked for at least once in this run
    bool endingNoted = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WakeKeeper)
};
