#include "bootloader/UnitWatch.h"

UnitWatch::UnitWatch (Counts countsToUse, OnUnit onUnitToCall, bool ticksItself, Lister listerToUse, Turn turnToWait)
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

    const auto units = lister();
    std::map<std::string, Sighting> now;
    const std::string* settled = nullptr;

    for (const auto& unit : units)
    {
        const auto before = listed.find (unit.path);
        auto& sighting = now[unit.path];

        if (before != listed.end() && before->second.identity == unit.identity)
        {
            sighting = before->second;
            ++sighting.looks;
        }
        else
        {
            // A new path, or a unit that reads differently under an old one, starts its count
            // again. What is there at the first look is the look before the first for
            // arrivals; for the rest it is a first sighting.
            sighting.identity = unit.identity;
            sighting.looks = 1;
            sighting.counts = looked || counts == Counts::unitsThere;
        }

        if (settled == nullptr && sighting.counts && sighting.looks > settleLooks)
            settled = &unit.path;
    }

    listed = std::move (now);
    looked = true;

    if (settled == nullptr)
        return;

    // Copies: the owner may destroy this watch, and with it onUnit, inside the call.
    reported = true;
    const auto report = onUnit;
    const auto path = *settled;
    report (path);
}
