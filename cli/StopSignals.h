#pragma once

#include <chrono>

#if ! defined(_WIN32)
#include <signal.h>
#endif

/** Ctrl+C (SIGINT), a closed terminal (SIGHUP) and a stop (SIGTERM) as a request to the
    command rather than its death. Made first, before any thread: from then on these signals
    are blocked in every thread of the process and taken only here, by waitFor(), so that
    one that comes at any moment of the run waits to be taken and is never lost. (A signal
    handler is no such place: ThreadSanitizer's runtime drops about one signal in a hundred
    that reaches one.) They stay blocked until the process ends, so a second stop, after the
    command has taken the first, changes nothing. A stop signal the process was started with
    ignored (nohup's SIGHUP, a script's background job's SIGINT) is left as it is: the user
    chose that it stops nothing. */
class StopSignals final
{
public:
    StopSignals();

    /** Sleeps for about that long, less if a stop comes; true once a stop has come. */
    bool waitFor (std::chrono::milliseconds duration);

    /** True once a stop has come; takes one that waits, without sleeping. */
    bool seen() { return waitFor (std::chrono::milliseconds::zero()); }

    StopSignals (const StopSignals&) = delete;
    StopSignals& operator= (const StopSignals&) = delete;

private:
#if ! defined(_WIN32)
    const sigset_t taken;   // the stop signals that were not ignored on entry
#endif
    bool stopped = false;
};
