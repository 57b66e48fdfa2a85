#include "cli/StopSignals.h"

#include <csignal>
#include <thread>

#if defined(_WIN32)
namespace
{
    // The console's Ctrl+C reaches a handler on a thread of its own: it can only leave a mark.
    volatile std::sig_atomic_t stopSeen = 0;

    extern "C" void noteStop (int)
    {
        stopSeen = 1;
    }
}

StopSignals::StopSignals()
{
    std::signal (SIGINT, noteStop);
    std::signal (SIGTERM, noteStop);
}

bool StopSignals::waitFor (std::chrono::milliseconds duration)
{
    if (! stopped && duration.count() > 0)
        std::this_thread::sleep_for (duration);

    stopped = stopped || stopSeen != 0;
    return stopped;
}
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace
{
    constexpr int stopSignals[] = { SIGINT, SIGTERM, SIGHUP };

    /** The stop signals this process may take: those whose disposition it inherited as the
        default. One its parent set to be ignored (nohup's SIGHUP, a script's background job
        with SIGINT) stays ignored: sigtimedwait would take it even so, were it blocked. */
    sigset_t takenSet()
    {
        sigset_t set;
        sigemptyset (&set);

        for (const auto signalNumber : stopSignals)
        {
            struct sigaction inherited {};

            if (sigaction (signalNumber, nullptr, &inherited) == 0 && (inherited.sa_flags & SA_SIGINFO) == 0 && inherited.sa_handler == SIG_DFL)
                sigaddset (&set, signalNumber);
        }

        return set;
    }
}

StopSignals::StopSignals()
    : taken (takenSet())
{
    // Threads take the mask of the thread that makes them: every later thread blocks them too.
    pthread_sigmask (SIG_BLOCK, &taken, nullptr);
}

bool StopSignals::waitFor (std::chrono::milliseconds duration)
{
    if (stopped)
        return true;

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds> (duration);
    timespec timeout {};
    timeout.tv_sec = static_cast<time_t> (seconds.count());
    timeout.tv_nsec = static_cast<long> (std::chrono::duration_cast<std::chrono::nanoseconds> (duration - seconds).count());
    // Woken early by another signal (EINTR), it simply returns: the caller's loop looks again.
    stopped = sigtimedwait (&taken, nullptr, &timeout) > 0;
    return stopped;
}
#endif
