#include "bootloader/HidapiTurn.h"

#include <chrono>

bool HidapiTurn::take (const std::function<bool()>& stopped)
{
    std::unique_lock<std::mutex> guard (lock);
    changed.wait (guard, [&] { return ! held || stopped(); });

    // A stop that comes with the turn free still wins: the run is not to begin.
    if (stopped())
        return false;

    held = true;
    return true;
}

void HidapiTurn::release()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        held = false;
    }

    changed.notify_all();
}

void HidapiTurn::wake()
{
    // Under the lock, so that a take() between its look and its wait cannot miss it.
    const std::lock_guard<std::mutex> guard (lock);
    changed.notify_all();
}

bool HidapiTurn::isFree() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return ! held;
}

bool HidapiTurn::waitUntilFree (int timeoutMs) const
{
    std::unique_lock<std::mutex> guard (lock);
    return changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this] { return ! held; });
}

void HidapiTurn::workerStarts()
{
    const std::lock_guard<std::mutex> guard (lock);
    ++workers;
}

void HidapiTurn::workerEnds()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        --workers;
    }

    changed.notify_all();
}

bool HidapiTurn::waitForWorkers (int timeoutMs) const
{
    std::unique_lock<std::mutex> guard (lock);
    return changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this] { return workers == 0; });
}
