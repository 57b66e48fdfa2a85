#include "cli/UnitWait.h"

#include "bootloader/UnitWatch.h"
#include "cli/CommandLine.h"
#include "cli/Json.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#if ! defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

namespace
{
    // A signal handler can only leave a mark where the waiting loop looks for it.
    volatile std::sig_atomic_t interruptSeen = 0;

    extern "C" void noteInterrupt (int)
    {
        interruptSeen = 1;
    }

    /** While this lives, Ctrl+C ends the wait instead of the process. Where the system can,
        the waiting thread takes the signal itself, as it sleeps: a signal blocked until then
        is never lost. (ThreadSanitizer's runtime drops about one SIGINT in a hundred that
        reaches a handler.) The handler stays for a signal that some other thread gets. */
    class InterruptWait final
    {
    public:
        InterruptWait()
        {
            interruptSeen = 0;
            previousHandler = std::signal (SIGINT, noteInterrupt);
           #if ! defined(_WIN32)
            sigemptyset (&interrupt);
            sigaddset (&interrupt, SIGINT);
            pthread_sigmask (SIG_BLOCK, &interrupt, &previousMask);
           #endif
        }

        ~InterruptWait()
        {
           #if ! defined(_WIN32)
            pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
           #endif
            std::signal (SIGINT, previousHandler);
        }

        /** Sleeps for about that long, less if Ctrl+C comes; says whether it has come. */
        bool waitFor (std::chrono::milliseconds duration)
        {
           #if defined(_WIN32)
            std::this_thread::sleep_for (duration);
           #else
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds> (duration);
            timespec timeout {};
            timeout.tv_sec = static_cast<time_t> (seconds.count());
            timeout.tv_nsec = static_cast<long> (std::chrono::duration_cast<std::chrono::nanoseconds> (duration - seconds).count());

            if (sigtimedwait (&interrupt, nullptr, &timeout) == SIGINT)
                interruptSeen = 1;
           #endif
            return seen();
        }

        bool seen() const noexcept { return interruptSeen != 0; }

        InterruptWait (const InterruptWait&) = delete;
        InterruptWait& operator= (const InterruptWait&) = delete;

    private:
        void (*previousHandler) (int) = SIG_DFL;
       #if ! defined(_WIN32)
        sigset_t interrupt {};
        sigset_t previousMask {};
       #endif
    };
}

UnitWait::UnitWait (Output outputToUse, std::string unitPathToWaitFor, int secondsAtMost)
    : output (outputToUse),
      unitPath (std::move (unitPathToWaitFor)),
      seconds (secondsAtMost)
{
}

std::vector<ListedUnit> UnitWait::listUnits() const
{
    auto units = BootLoader::lookAtUnits();

    if (! unitPath.empty())
        units.erase (std::remove_if (units.begin(), units.end(), [this] (const ListedUnit& unit) { return unit.path != unitPath; }), units.end());

    return units;
}

int UnitWait::run()
{
    // A unit that is there already has had its time to settle.
    if (! listUnits().empty())
        return ExitStatus::updated;

    // Ctrl+C is caught before the user is told of it.
    InterruptWait interrupt;
    output.event (JsonLine().text ("event", "waiting").str());
    output.tell ("Waiting for a unit in update mode (Ctrl+C to stop)...");

    bool arrived = false;
    UnitWatch watch (UnitWatch::Counts::unitsThere, [&arrived] (const std::string&) { arrived = true; }, false, [this] { return listUnits(); });

    using Clock = std::chrono::steady_clock;
    const auto forever = seconds == CommandLine::waitForever;
    const auto deadline = Clock::now() + std::chrono::seconds (forever ? 0 : seconds);

    // A unit that arrived in time is given its settle, even past the deadline.
    while (! arrived && ! interrupt.seen() && (forever || Clock::now() < deadline || watch.isSettling()))
    {
        if (! interrupt.waitFor (std::chrono::milliseconds (UnitWatch::pollIntervalMs)))
            watch.tick();
    }

    // A Ctrl+C in the same moment as the unit still counts.
    if (interrupt.waitFor (std::chrono::milliseconds::zero()))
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
