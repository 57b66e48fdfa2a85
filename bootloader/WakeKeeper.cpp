#include "bootloader/WakeKeeper.h"

#include "bootloader/SleepInhibitor.h"

namespace
{
    const char* const stalledReason = "the run stalled, and nothing is written while it waits for a late answer";
    const char* const endedReason = "the run has ended";
}

WakeKeeper::WakeKeeper (std::function<void (const juce::String&)> noteOutcome)
    : note (std::move (noteOutcome))
{
}

WakeKeeper::~WakeKeeper() = default;

void WakeKeeper::follow (bool keepAwake, bool stalled)
{
    if (! keepAwake)
    {
        letGo (stalled ? stalledReason : endedReason);
        return;
    }

    if (inhibitor == nullptr)
    {
        inhibitor = std::make_unique<SleepInhibitor>();
        outcomeNoted = false;
        asked = true;
        return;
    }

    // Granted or not, the update goes on the same; the record says which.
    noteOutcome();
}

void WakeKeeper::runEnding()
{
    letGo (endedReason);

    if (! asked && ! endingNoted)
        note (notAskedLine);

    endingNoted = true;
}

void WakeKeeper::noteOutcome()
{
    if (outcomeNoted || inhibitor->getState() == SleepInhibitor::State::asking)
        return;

    note (inhibitor->describe());
    outcomeNoted = true;
}

void WakeKeeper::letGo (const char* why)
{
    if (inhibitor == nullptr)
        return;

    // Once the request has stopped its state is final: a lock granted at the last moment is
    // noted, and then its release; a request given up says so.
    inhibitor->letGo();
    noteOutcome();

    if (inhibitor->getState() == SleepInhibitor::State::held)
        note (juce::String ("released: ") + why);

    inhibitor = nullptr;
}
