#pragma once

#include <juce_core/juce_core.h>

/** Another copy of the application, as far as the lock on the unit goes: a process that
    takes the lock and keeps it until it is killed. The test target names the program
    (QUELBRIN_UNIT_LOCK_HOLDER, the target quelbrin_unit_lock_holder). */
struct OtherCopy
{
    static constexpr int startMs = 10000;

    OtherCopy()
    {
        started = process.start (QUELBRIN_UNIT_LOCK_HOLDER, juce::ChildProcess::wantStdOut);

        // Its first word says whether it took the lock: "held" or "busy".
        char word[4] = {};
        int got = 0;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) startMs;

        while (started && got < (int) sizeof (word) && juce::Time::getMillisecondCounter() < deadline)
            got += process.readProcessOutput (word + got, (int) sizeof (word) - got);

        answer = juce::String (word, (size_t) got);
    }

    ~OtherCopy() { process.kill(); }

    /** Ends it as a crash would: nothing but the system lets go of its lock. */
    void crash()
    {
        process.kill();
        process.waitForProcessToFinish (startMs);
    }

    juce::ChildProcess process;
    bool started = false;
    juce::String answer;
};
