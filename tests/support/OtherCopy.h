#pragma once

#include "bootloader/UnitLock.h"
#include "tests/support/TestPaths.h"

#include <juce_core/juce_core.h>

#include <string>

#include <unistd.h>

/** A name for the lock on the unit that no other process uses: tests with connections take it
    instead of the machine-wide one, so that they meet neither each other nor a running copy
    of the application. */
inline std::string privateUnitLockName()
{
    return "quelbrin-test-" + std::to_string (::getpid());
}

/** Another copy of the application, as far as the lock on the unit goes: a process that
    takes the lock of this name and keeps it until it is killed. The test target names the
    program (testpaths::unitLockHolder, the target quelbrin_unit_lock_holder). */
struct OtherCopy
{
    static constexpr const char* simulatedUnitPath = "simunit:04d8:f045";

    static constexpr int startMs = 10000;

    /** Holds the lock on the simulated unit, as the tests' connections name it. */
    explicit OtherCopy (const std::string& lockName = UnitLock::forUnit (privateUnitLockName(), simulatedUnitPath))
    {
        started = process.start (juce::StringArray { testpaths::unitLockHolder, lockName }, juce::ChildProcess::wantStdOut);

        // Its first word says whether it took the lock: "held" or "busy".
        char word[4] = {};
        int got = 0;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) startMs;

        while (started && got < (int) sizeof (word) && juce::Time::getMillisecondCounter() < deadline)
            got += process.readProcessOutput (word + got, (int) sizeof (word) - got);

        answer = juce::String (word, (size_t) got);
    }

    /** Waits until it has gone: the next test's run must find the lock free. */
    ~OtherCopy() { crash(); }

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
