#pragma once

#include "bootloader/HidapiTurn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

/** A connection's worker outlives its connection for as long as a call into hidapi holds it.
    Installed as a listener, this waits at each test's end for the workers of every turn it
    was shown, so that none closes a unit, or holds its lock, in the next test. */
class LeftWorkers final : public ::testing::EmptyTestEventListener
{
public:
    /** Real time a worker gets to come out; reached only when one hangs. */
    static constexpr int patienceMs = 20000;

    /** Keeps an eye on turn's workers until the test ends; returns turn. */
    static std::shared_ptr<HidapiTurn> watch (std::shared_ptr<HidapiTurn> turn)
    {
        auto& list = watched();
        const std::lock_guard<std::mutex> guard (list.lock);
        list.turns.push_back (turn);
        return turn;
    }

    /** A turn of its own for one connection, watched. */
    static std::shared_ptr<HidapiTurn> newTurn() { return watch (std::make_shared<HidapiTurn>()); }

    void OnTestEnd (const ::testing::TestInfo& test) override
    {
        auto& list = watched();
        std::vector<std::weak_ptr<HidapiTurn>> turns;

        {
            const std::lock_guard<std::mutex> guard (list.lock);
            turns.swap (list.turns);
        }

        // A turn nobody holds any more had no worker left.
        for (auto& weak : turns)
            if (auto turn = weak.lock(); turn != nullptr && ! turn->waitForWorkers (patienceMs))
                std::fprintf (stderr, "%s.%s: a connection's worker is still running %d ms after the test\n", test.test_suite_name(),
                              test.name(), patienceMs);
    }

private:
    struct List
    {
        std::mutex lock;
        std::vector<std::weak_ptr<HidapiTurn>> turns;
    };

    static List& watched()
    {
        static List list;
        return list;
    }
};
