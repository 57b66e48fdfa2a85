#pragma once

#include <chrono>
#include <functional>
#include <thread>

/** Waits on the real clock until the condition holds, or the time is up: true when it holds.
    For what another thread does; a test waits for the condition, never for a guessed time. */
inline bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}
