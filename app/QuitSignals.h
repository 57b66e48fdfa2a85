#pragma once

#include <juce_events/juce_events.h>

#include <functional>

/** The system's stop signals as a quit request: SIGTERM (a shutdown), SIGHUP (a logout) and
    SIGINT (Ctrl+C where the window was started) call quit on the message thread, as the
    window's close button and systemRequestedQuit do, so that a run under way ends through the
    connection's stop and its record gets its ending. Without this they would end the process
    where it stands.

    A signal that was ignored when the process started (nohup's SIGHUP) stays ignored. The
    framework takes SIGINT over while it starts, so what each signal was on entry is read
    first thing in main (noteInheritedSignals()). Linux only; elsewhere it does nothing. */
class QuitSignals final
{
public:
    /** Reads how each stop signal was inherited; call first thing in main, before the
        framework starts. */
    static void noteInheritedSignals();

    /** From now on each stop signal that was not ignored on entry calls quit on the message
        thread (and a SIGINT that was is ignored again). Make on the message thread. */
    explicit QuitSignals (std::function<void()> quit);

    /** Ignores the signals from now on: the quit is under way, and a second one must not end
        the process before its run has ended. */
    ~QuitSignals();

private:
    const std::function<void()> quit;
    int wakeRead = -1;   // the message thread reads what the handler writes at the other end

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuitSignals)
};
