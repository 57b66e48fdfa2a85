#include "wizard/ProgressRelay.h"

ProgressRelay::ProgressRelay (const std::atomic<double>& sourceToRead, double& targetToWrite)
    : source (sourceToRead),
      target (targetToWrite)
{
    refresh();
    startTimer (intervalMs);
}

ProgressRelay::~ProgressRelay()
{
    stopTimer();
}

void ProgressRelay::refresh() noexcept
{
    // Nothing else is ordered by the value, so relaxed suffices.
    target = source.load (std::memory_order_relaxed);
}

void ProgressRelay::timerCallback()
{
    refresh();
}
