#pragma once

#include "bootloader/BootLoader.h"

#include <atomic>

/** Time that moves only when a test says so, for connections that do not tick themselves:
    the test calls their tick() and advances the clock, the worker still runs in real time. */
class ManualClock
{
public:
    BootLoaderClock clock()
    {
        return { [this] { return now.load(); }, false };
    }

    void advance (uint32_t milliseconds) { now += milliseconds; }

private:
    std::atomic<uint32_t> now { 0xfffff000 };   // close to the wrap, which must not stall a request
};
