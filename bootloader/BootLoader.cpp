#include "bootloader/BootLoader.h"

namespace
{
    const char* const workerName = "Varnholt bootloader";
    // Linux shows a thread's name to its tools only when it fits 15 characters.
    const char* const workerSystemName = "Varnholt boot";

    // The worker is never ended by force: one inside hidapi would leave a lock or the unit held.
    // A pass lasts as long as its one read and one write, which hidapi bounds by their own
    // time-outs, so the destructor waits for the pass to end.
    constexpr int waitForWorker = -1;

    // A stalled run waits for a late answer, which may never come: a resumption heard a
    // quarter of a second later is as good, and the screen stays quiet meanwhile.
    constexpr int stalledTimerIntervalMs = 250;
}

//==============================================================================
BootLoader::BootLoader (BootLoaderOwner* ownerToReport, ConnectionSettings settings)
    : juce::Thread (workerName),
      updateRun (settings),
      owner (ownerToReport),
      connectCountdown (connectTicks)
{
    // Every member has its first value before the worker and the timer can see it.
    startThread();

    if (settings.clock.ticksItself)
        startTimer (timerIntervalMs);
}

BootLoader::~BootLoader()
{
    stopTimer();
    updateRun.requestStop (UpdateRun::StopCause::owner);
    stopThread (waitForWorker);
    owner = nullptr;
}

void BootLoader::run()
{
    juce::Thread::setCurrentThreadName (workerSystemName);
    updateRun.run (*this);
}

void BootLoader::handleEvent (const RunEvent& event)
{
    if (! event.isForOwner())
        return;

    const juce::ScopedLock lock (queueLock);
    queuedEvents.push_back (event);
}

//==============================================================================
void BootLoader::timerCallback()
{
    // A connection kept on an ending screen has nothing more to tell.
    if (endReported)
        stopTimer();
    else
        tick();
}

void BootLoader::tick()
{
    if (endReported)
        return;

    if (connectCountdown > 0)
    {
        if (updateRun.getUnitSearch() == UnitSearch::opened)
        {
            connectCountdown = 0;
        }
        else if (--connectCountdown > 0)
        {
            return;   // the owner hears of a failed search only when its time is up
        }
        else if (updateRun.giveUpSearch())
        {
            // The deadline came before the worker had the unit open: a unit it opens too
            // late is never written to.
            endReported = true;
            owner->handleRunEvent (RunEvent::failed ({ ConnectionFailure::Reason::noUnit }));
            return;
        }

        // Otherwise the worker settled the search first: the run goes on, or its failure
        // waits in the queue.
    }

    std::vector<RunEvent> events;

    {
        const juce::ScopedLock lock (queueLock);
        events.swap (queuedEvents);
    }

    report (events);   // may destroy this connection: nothing may follow
}

void BootLoader::report (const std::vector<RunEvent>& events)
{
    using Kind = RunEvent::Kind;
    const RunEvent* line = nullptr;
    const RunEvent* identified = nullptr;
    const RunEvent* ending = nullptr;
    bool stalled = stallReported;

    for (const auto& event : events)
    {
        switch (event.kind)
        {
            case Kind::progress: owner->handleRunEvent (event); break;
            case Kind::status: line = &event; break;
            case Kind::identified: identified = &event; break;
            case Kind::stalled: stalled = true; break;
            case Kind::resumed: stalled = false; break;

            default:
                if (event.isEnding() && ending == nullptr)
                    ending = &event;
                break;
        }
    }

    // A tick shows the latest line only, and a stall that a late answer ended in the same
    // tick is no stall to the owner. The unit said what it is before that line was posted
    // (the erase's line follows the answer at once).
    if (identified != nullptr)
        owner->handleRunEvent (*identified);

    if (line != nullptr)
        owner->handleRunEvent (*line);

    if (stalled != stallReported)
    {
        stallReported = stalled;

        // A timer stopped by its owner's clock stays stopped.
        if (isTimerRunning())
            startTimer (stalled ? stalledTimerIntervalMs : timerIntervalMs);

        owner->handleRunEvent (RunEvent::of (stalled ? Kind::stalled : Kind::resumed));
    }

    if (ending == nullptr)
        return;

    // The end last: the owner may destroy this connection inside the call.
    endReported = true;
    owner->handleRunEvent (*ending);
}
