#include "bootloader/UnitWatch.h"

UnitWatch::UnitWatch (Counts countsToUse, OnUnit onUnitToCall, bool ticksByItself, Lister listerToUse, Turn turnToWait,
                      std::unique_ptr<UnitEvents> eventsToHear)
    : counts (countsToUse),
      onUnit (std::move (onUnitToCall)),
      lister (std::move (listerToUse)),
      turn (std::move (turnToWait)),
      ticksItself (ticksByItself),
      events (std::move (eventsToHear))
{
    // An owner that ticks the watch itself looks at its own pace; the events still tell when a
    // node is handed over.
    if (events != nullptr && ! events->start ([this] { if (ticksItself) triggerAsyncUpdate(); }))
        events = nullptr;

    look (false);

    if (ticksItself && events == nullptr)
        startTimer (pollIntervalMs);
}

UnitWatch::~UnitWatch()
{
    // The events first: once they are gone nothing triggers from their thread.
    events = nullptr;
    cancelPendingUpdate();
    stopTimer();
}

void UnitWatch::timerCallback()
{
    tick();
}

void UnitWatch::handleAsyncUpdate()
{
    tick();
}

void UnitWatch::tick()
{
    look (true);
}

void UnitWatch::look (bool mayReport)
{
    if (reported)
        return;

    if (turn != nullptr && ! turn())
    {
        // With events nothing else would come back for the look put off.
        if (events != nullptr && ticksItself && ! isTimerRunning())
            startTimer (pollIntervalMs);

        return;
    }

    if (events != nullptr)
        stopTimer();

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

        if (events != nullptr && ! sighting.handedOver)
            sighting.handedOver = events->isHandedOver (unit.path);

        if (settled == nullptr && sighting.counts && (sighting.handedOver || sighting.looks > settleLooks))
            settled = &unit.path;
    }

    listed = std::move (now);
    looked = true;

    if (settled == nullptr)
        return;

    if (! mayReport)
    {
        // Handed over before the watch was made: reported at the next look, when the owner holds the watch.
        if (ticksItself)
            triggerAsyncUpdate();

        return;
    }

    // Copies: the owner may destroy this watch, and with it onUnit, inside the call.
    reported = true;
    const auto report = onUnit;
    const auto path = *settled;
    report (path);
}
