#include "bootloader/BootLoader.h"

#include <thread>

namespace
{
    // Linux shows a thread's name to its tools only when it fits 15 characters.
    const char* const workerSystemName = "Varnholt boot";

    // A stalled run waits for a late answer, which may never come: a resumption heard a
    // quarter of a second later is as good, and the screen stays quiet meanwhile.
    constexpr int stalledTimerIntervalMs = 250;
}

//==============================================================================
struct BootLoader::Worker final : public RunEventSink
{
    explicit Worker (ConnectionSettings settings) : run (std::move (settings)) {}

    /** Queues what the owner is to hear. The worker's thread, or the stop's. */
    void handleEvent (const RunEvent& event) override
    {
        if (! event.isForOwner())
            return;

        const juce::ScopedLock lock (queueLock);
        queuedEvents.push_back (event);
    }

    std::vector<RunEvent> takeEvents()
    {
        std::vector<RunEvent> events;
        const juce::ScopedLock lock (queueLock);
        events.swap (queuedEvents);
        return events;
    }

    UpdateRun run;
    juce::CriticalSection queueLock;
    std::vector<RunEvent> queuedEvents;   // from the worker to the timer, under queueLock
};

//==============================================================================
BootLoader::BootLoader (BootLoaderOwner* ownerToReport, ConnectionSettings settings)
    : worker (std::make_shared<Worker> (settings)),
      turn (settings.hidapiTurn),
      owner (ownerToReport),
      connectCountdown (connectTicks)
{
    // The thread keeps the run alive as long as it needs it, and no longer: the connection
    // may be gone long before a held write lets go, and is never ended by force (one inside
    // hidapi would leave a lock or the unit held).
    if (turn != nullptr)
        turn->workerStarts();

    std::thread ([running = worker, turn = turn]() mutable {
        juce::Thread::setCurrentThreadName (workerSystemName);
        running->run.run (*running);
        // The last one to hold the run closes its record: here once the connection has gone.
        running = nullptr;

        if (turn != nullptr)
            turn->workerEnds();
    }).detach();

    if (settings.clock.ticksItself)
        startTimer (timerIntervalMs);
}

BootLoader::~BootLoader()
{
    stopTimer();
    worker->run.requestStop (UpdateRun::StopCause::owner);
    owner = nullptr;
}

bool BootLoader::wasEraseSent() const noexcept { return worker->run.wasEraseSent(); }
UnitSearch BootLoader::getUnitSearch() const noexcept { return worker->run.getUnitSearch(); }
bool BootLoader::hasLeftHidapi() const noexcept { return worker->run.hasLeftHidapi(); }
juce::File BootLoader::getRecordFile() const { return worker->run.getRecordFile(); }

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

    // The search's time runs from when the worker may look: one made while the connection
    // before is still inside hidapi waits for that worker first.
    if (connectCountdown > 0 && turn != nullptr && ! turn->isFree() && ! worker->run.hasBegun())
        return;

    if (connectCountdown > 0)
    {
        if (worker->run.getUnitSearch() == UnitSearch::opened)
        {
            connectCountdown = 0;
        }
        else if (--connectCountdown > 0)
        {
            return;   // the owner hears of a failed search only when its time is up
        }
        else if (worker->run.giveUpSearch())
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

    report (worker->takeEvents());   // may destroy this connection: nothing may follow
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
