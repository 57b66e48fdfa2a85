#pragma once

#include <array>
#include <cstdint>

/** When the awaited answer is due, learnt from the latest answers to requests of the same
    code. The worker sleeps through most of a wait and watches closely only around that
    moment, so an answer is taken within microseconds of its arrival without a core spent on
    every wait (a sleeping thread takes tens of microseconds to wake, an exchange at full
    speed lasts one millisecond or less).

    Times are microseconds on one monotonic clock. Used by the worker thread only. */
class AnswerForecast
{
public:
    using Micros = int64_t;

    /** Microseconds a sleep may overrun: close watching starts this long before the answer is due. */
    static constexpr Micros watchLeadUs = 200;
    /** How long past its due time an answer is watched for before the wait blocks again. */
    static constexpr Micros watchTailUs = 300;
    /** The longest part of a pass: a stop request is seen within it. */
    static constexpr Micros passUs = 1000;
    /** Answers remembered per code; the quickest of them sets the due time. */
    static constexpr int remembered = 8;

    /** How the worker waits next: blocking in a read for up to a pass, or sleeping until
        watchFrom and then reading without blocking until watchUntil (at least once). */
    struct Wait
    {
        bool watch = false;
        Micros watchFrom = 0;
        Micros watchUntil = 0;
    };

    /** A request went out. Only a first attempt teaches: an answer after a retry may answer
        the attempt before it. */
    void requestSent (uint8_t code, Micros now, bool firstAttempt) noexcept;

    /** The awaited request was answered. */
    void answered (Micros now) noexcept;

    Wait nextWait (Micros now) const noexcept;

    /** The due delay learnt for a code, or -1 while none is known. */
    Micros expectedDelay (uint8_t code) const noexcept;

private:
    static constexpr int codes = 8;   // request codes are 1 to 5

    struct Delays
    {
        std::array<Micros, remembered> recent {};
        int count = 0;
        int next = 0;
    };

    std::array<Delays, codes> delays {};
    uint8_t awaitedCode = 0;   // 0: nothing awaited
    Micros sentAt = 0;
    bool learning = false;
};
