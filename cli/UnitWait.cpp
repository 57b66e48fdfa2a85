#include "cli/UnitWait.h"

#include "bootloader/UnitWatch.h"
#include "cli/CommandLine.h"
#include "cli/Json.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace
{
    // A signal handler can only leave a mark where the waiting loop looks for it.
    volatile std::sig_atomic_t interruptSeen = 0;

    extern "C" void noteInterrupt (int)
    {
        interruptSeen = 1;
    }

    /** Ctrl+C leaves a mark instead of ending the process, while this lives. */
    class InterruptMark final
    {
    public:
        InterruptMark()
        {
            interruptSeen = 0;
            previous = std::signal (SIGINT, noteInterrupt);
        }

        ~InterruptMark() { std::signal (SIGINT, previous); }

        bool seen() const noexcept { return interruptSeen != 0; }

        InterruptMark (const InterruptMark&) = delete;
        InterruptMark& operator= (const InterruptMark&) = delete;

    private:
        void (*previous) (int) = SIG_DFL;
    };
}

UnitWait::UnitWait (Output outputToUse, std::string unitPathToWaitFor, int secondsAtMost)
    : output (outputToUse),
      unitPath (std::move (unitPathToWaitFor)),
      seconds (secondsAtMost)
{
}

std::vector<std::string> UnitWait::listUnits() const
{
    auto units = BootLoader::listUnits();

    if (! unitPath.empty())
        units.erase (std::remove_if (units.begin(), units.end(), [this] (const std::string& path) { return path != unitPath; }), units.end());

    return units;
}

int UnitWait::run()
{
    // A unit that is there already has had its time to settle.
    if (! listUnits().empty())
        return ExitStatus::updated;

    // Ctrl+C is caught before the user is told of it.
    const InterruptMark interrupt;
    output.event (JsonLine().text ("event", "waiting").str());
    output.tell ("Waiting for a unit in update mode (Ctrl+C to stop)...");

    bool arrived = false;
    UnitWatch watch (UnitWatch::Counts::unitsThere, [&arrived] { arrived = true; }, false, [this] { return listUnits(); });

    using Clock = std::chrono::steady_clock;
    const auto forever = seconds == CommandLine::waitForever;
    const auto deadline = Clock::now() + std::chrono::seconds (forever ? 0 : seconds);

    // A unit that arrived in time is given its settle, even past the deadline.
    while (! arrived && ! interrupt.seen() && (forever || Clock::now() < deadline || watch.isSettling()))
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (UnitWatch::pollIntervalMs));

        if (! interrupt.seen())
            watch.tick();
    }

    if (interrupt.seen())
    {
        fail (ExitStatus::interrupted, "interrupted", "stopped while waiting for a unit: nothing was sent to any unit");
        return ExitStatus::interrupted;
    }

    if (! arrived)
    {
        UpdateSession session (output);   // says it as an update that found no unit does
        session.connectionFailed ({ ConnectionFailure::Reason::noUnit });
        return session.exitStatus();
    }

    return ExitStatus::updated;
}

void UnitWait::fail (int exitStatus, const std::string& reason, const std::string& message) const
{
    output.event (JsonLine().text ("event", "failed").text ("reason", reason).text ("message", message).number ("exit", exitStatus).str());
    output.warn (message);
}
