#pragma once

#include <functional>

/** Runs the message loop until the condition holds or the time is up; returns the condition. */
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs);

/** Runs the message loop for the given time. */
void pumpFor (int milliseconds);
