#include "bootloader/core/AnswerForecast.h"

#include <algorithm>

void AnswerForecast::requestSent (uint8_t code, Micros now, bool firstAttempt) noexcept
{
    awaitedCode = code;
    sentAt = now;
    learning = firstAttempt;
}

void AnswerForecast::answered (Micros now) noexcept
{
    if (awaitedCode != 0 && awaitedCode < codes && learning)
    {
        auto& d = delays[awaitedCode];
        d.recent[(size_t) d.next] = now - sentAt;
        d.next = (d.next + 1) % remembered;
        d.count = std::min (d.count + 1, remembered);
    }

    awaitedCode = 0;
    learning = false;
}

AnswerForecast::Micros AnswerForecast::expectedDelay (uint8_t code) const noexcept
{
    if (code == 0 || code >= codes || delays[code].count == 0)
        return -1;

    const auto& d = delays[code];
    return *std::min_element (d.recent.begin(), d.recent.begin() + d.count);
}

AnswerForecast::Wait AnswerForecast::nextWait (Micros now) const noexcept
{
    const auto delay = expectedDelay (awaitedCode);

    if (delay < 0)
        return {};

    const auto due = sentAt + delay;
    const auto from = due - watchLeadUs;
    const auto until = due + watchTailUs;

    // Late (the unit is slower this time) or still a pass or more away: block in the read.
    if (now >= until || from - now >= passUs)
        return {};

    // Asleep until the watch begins, then one look: the watch itself gets a pass of its own.
    if (from > now)
        return { true, from, from };

    return { true, now, std::min (until, now + passUs) };
}
