#include "bootloader/WakeKeeper.h"

#include "bootloader/SleepInhibitor.h"

WakeKeeper::WakeKeeper (std::function<void (const juce::String&)> noteOutcome)
    : note (std::move (noteOutcome))
{
}

WakeKeeper::~WakeKeeper() = default;

void WakeKeeper::follow (bool atStake)
{
    if (! atStake)
    {
        inhibitor = nullptr;
        return;
    }

    if (inhibitor == nullptr)
    {
        inhibitor = std::make_unique<SleepInhibitor>();
        outcomeNoted = false;
    }
    else if (! outcomeNoted && inhibitor->getState() != SleepInhibitor::State::asking)
    {
        // Granted or not, the update goes on the same; the record says which.
        note (inhibitor->describe());
        outcomeNoted = true;
    }
}
