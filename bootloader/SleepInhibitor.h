#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

/** Keeps the computer from going to sleep (or shutting down, on Linux) for as long as it
    exists: logind's blocking inhibitors on Linux, a power request on Windows, nothing
    elsewhere.

    On Linux the locks are asked for over the system bus, which may be slow, hung or absent,
    so a thread of its own asks and holds them: making one and destroying one never wait on
    the system for longer than one short step. Each kind (sleep, idle, shutdown) is asked for
    on its own, as policy grants them one by one, and whatever is granted is held. Without a
    bus, without logind, or refused, the computer is left as it was; nothing else changes.

    A lid switch is not among the kinds: with logind's default LidSwitchIgnoreInhibited=yes,
    closing a laptop's lid suspends it even under a sleep lock. */
class SleepInhibitor final : private juce::Thread
{
public:
    /** Where the request stands. */
    enum class State
    {
        asking,       // the system has not answered yet
        held,         // the computer is kept awake: at least one kind was granted (describe() says which)
        unavailable   // no lock to be had: no bus, no logind, every kind refused or too slow
    };

    /** Who holds the lock and why, as the system shows its list of inhibitors to the user. */
    static constexpr const char* holder = "Quelbrin";
    static constexpr const char* reason = "Writing new firmware to the unit";

    /** The longest the system is given to grant the lock. A local logind answers in a few
        milliseconds; past this the run goes on without it. */
    static constexpr int requestTimeoutMs = 1000;
    /** How often a request under way looks whether it should give up. */
    static constexpr int requestStepMs = 50;

    /** Starts asking for the lock; returns at once. */
    SleepInhibitor();

    /** Lets go of the lock, or gives up asking for it. Waits at most one step of the
        request (requestStepMs). */
    ~SleepInhibitor() override;

    /** Lets go of the lock, or gives up asking for it, as the destructor does: from then on
        the state is final (held: it was granted, and is released now). Waits at most one step
        of the request (requestStepMs). */
    void letGo();

    /** Any thread. */
    State getState() const noexcept { return state.load(); }

    /** One line for the record of a run: which locks keep the computer awake and why any
        others are not held, or why it could not be kept awake. Any thread. */
    juce::String describe() const;

private:
    //==============================================================================
    void run() override;

    /** Sets the outcome once; the state is published last, so a reader that sees it also
        sees the detail. */
    void settle (State outcome, const juce::String& detailText);

    //==============================================================================
    std::atomic<State> state { State::asking };
    juce::String detail;   // the thread's until state leaves asking, then only read
    std::vector<int> descriptors;   // the thread's: one per lock held (Linux)

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SleepInhibitor)
};
