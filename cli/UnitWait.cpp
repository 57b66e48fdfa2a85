#include "cli/UnitWait.h"

#include "bootloader/UnitMonitor.h"
#include "bootloader/UnitWatch.h"
#include "cli/CommandLine.h"
#include "cli/Json.h"
#include "cli/StopSignals.h"
#include "cli/UpdateSession.h"

#include <algorithm>
#include <chrono>

UnitWait::UnitWait (Output outputToUse, std::string unitPathToWaitFor, int secondsAtMost, StopSignals& stopSignals)
    : output (outputToUse),
      unitPath (std::move (unitPathToWaitFor)),
      seconds (secondsAtMost),
      stop (stopSignals)
{
}

std::vector<ListedUnit> UnitWait::listUnits() const
{
    auto units = UnitList::look();

    if (! unitPath.empty())
        units.erase (std::remove_if (units.begin(), units.end(), [this] (const ListedUnit& unit) { return unit.path != unitPath; }), units.end());

    return units;
}

int UnitWait::run()
{
    using Clock = std::chrono::steady_clock;
    const auto forever = seconds == CommandLine::waitForever;
    // Counted from before the first look: the seconds are the whole wait's.
    const auto deadline = Clock::now() + std::chrono::seconds (forever ? 0 : seconds);

    // A library that cannot start would list no unit however long it waited.
    if (! UnitList::hidapiStarts())
    {
        UpdateSession session (output, [] {});
        session.handleEvent (RunEvent::failed ({ ConnectionFailure::Reason::noHidapi }));
        return session.exitStatus();
    }

    // A unit that is there already has had its time to settle.
    if (! listUnits().empty())
        return ExitStatus::updated;

    output.event (JsonLine().text ("event", "waiting").str());
    output.tell ("Waiting for a unit in update mode (Ctrl+C to stop)...");

    bool arrived = false;
    // With udev's events a unit is taken at the first look after udev has handed it over.
    UnitWatch watch (
        UnitWatch::Counts::unitsThere, [&arrived] (const std::string&) { arrived = true; }, false,
        [this] { return listUnits(); }, {}, UnitMonitor::open());
    const auto poll = std::chrono::milliseconds (UnitWatch::pollIntervalMs);

    // The deadline ends the wait whatever the watch sees: a unit that has not settled by then
    // (one whose node is made anew again and again never does) is not waited for.
    while (! arrived)
    {
        auto pause = poll;

        if (! forever)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - Clock::now());

            if (left <= std::chrono::milliseconds::zero())
                break;

            pause = std::min (pause, left);
        }

        if (stop.waitFor (pause))
            break;

        if (forever || Clock::now() < deadline)
            watch.tick();
    }

    // A stop in the same moment as the unit still counts.
    if (stop.seen())
    {
        fail (ExitStatus::interrupted, "interrupted", "stopped while waiting for a unit: nothing was sent to any unit");
        return ExitStatus::interrupted;
    }

    if (! arrived)
    {
        UpdateSession session (output, [] {});   // says it as an update that found no unit does
        session.handleEvent (RunEvent::failed ({ ConnectionFailure::Reason::noUnit }));
        return session.exitStatus();
    }

    return ExitStatus::updated;
}

void UnitWait::fail (int exitStatus, const std::string& reason, const std::string& message) const
{
    output.event (JsonLine().text ("event", "failed").text ("reason", reason).text ("message", message).number ("exit", exitStatus).str());
    output.warn (message);
}
