#pragma once

#include <chrono>

/** Ctrl+C (SIGINT), a closed terminal (SIGHUP) and a stop (SIGTERM) as a request to the
    command rather than its death. Made first, before any thread: from then on these signals
    are blocked in every thread of the process and taken only here, by waitFor(), so that
    one that comes at any moment of the run waits to be taken and is never lost. (A signal
    handler is no such place: ThreadSanitizer's runtime drops about one signal in a hundred
    that reaches one.) They stay blocked until the process ends, so a second stop, after the
    command has taken the first, changes nothing. */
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
    bool stopped = false;
};
