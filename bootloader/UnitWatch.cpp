#include "bootloader/UnitWatch.h"

#include <algorithm>

UnitWatch::UnitWatch (Counts countsToUse, std::function<void()> onUnitToCall, bool ticksItself, Lister listerToUse, Turn turnToWait)
    : counts (countsToUse),
      onUnit (std::move (onUnitToCall)),
      lister (std::move (listerToUse)),
      turn (std::move (turnToWait))
{
    tick();

    if (ticksItself)
        startTimer (pollIntervalMs);
}

UnitWatch::~UnitWatch()
{
    stopTimer();
}

void UnitWatch::timerCallback()
{
    tick();
}

void UnitWatch::tick()
{
    if (reported || (turn != nullptr && ! turn()))
        return;

    auto listed = lister();

    // What is there at the first look is the look before the first for arrivals; for the
    // rest it is a first sighting.
    if (! looked && counts == Counts::arrivalsOnly)
    {
        looked = true;
        listedBefore = std::move (listed);
        return;
    }

    looked = true;
    const auto isNew = [this] (const std::string& path) {
        return std::find (listedBefore.begin(), listedBefore.end(), path) == listedBefore.end();
    };

    if (listed.empty())
        sightings = 0;
    else if (sightings > 0)
        ++sightings;
    else if (counts == Counts::unitsThere || std::any_of (listed.begin(), listed.end(), isNew))
        sightings = 1;

    listedBefore = std::move (listed);

    if (sightings <= settleLooks)
        return;

    // A copy: the owner may destroy this watch, and with it onUnit, inside the call.
    reported = true;
    const auto report = onUnit;
    report();
}
