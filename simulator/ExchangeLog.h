#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simunit
{
    /** When each request reached the unit, when its answer became readable and when the host
        took it, with the CPU time of the thread that called in: what a benchmark needs to
        tell the host's share of an exchange from the unit's. Not thread-safe: the unit's lock
        guards it like the rest of the unit.
    */
    class ExchangeLog final
    {
    public:
        using Clock = std::chrono::steady_clock;

        /** No entry at all: the request had no answer, or its answer was never read. */
        static constexpr int64_t never = -1;

        /** Entries kept; later requests are not logged (a whole update makes about 7000). */
        static constexpr size_t maxEntries = 100000;

        /** Forgets every entry; recording starts when enabled. */
        void reset (bool enabled);

        bool isEnabled() const noexcept { return enabled; }

        /** A request arrived; returns its entry's number, or -1 when it is not logged. */
        int requestReceived (uint8_t code, Clock::time_point receivedAt);

        /** The entry's answer becomes readable then. */
        void answerQueued (int entry, Clock::time_point readyAt);

        /** The host read the first report of the entry's answer; later reads change nothing. */
        void answerTaken (int entry, Clock::time_point takenAt);

        /** CPU time the unit itself spent inside calls from the host, added as it goes. */
        void addUnitCpu (std::chrono::nanoseconds spent) noexcept { unitCpu += spent; }

        /** The calling thread's CPU time so far; zero where the platform cannot tell. */
        static std::chrono::nanoseconds threadCpuTime() noexcept;

        /** One line per request, after a header naming the columns: code, then times in
            microseconds since the first request and CPU times in microseconds. */
        std::string text() const;

    private:
        struct Entry
        {
            uint8_t code;
            Clock::time_point received;
            Clock::time_point ready;
            Clock::time_point taken;
            bool answered;
            bool read;
            std::chrono::nanoseconds callerCpu;
            std::chrono::nanoseconds unitCpu;
        };

        bool enabled = false;
        std::vector<Entry> entries;
        std::chrono::nanoseconds unitCpu { 0 };
    };

    /** Measures the CPU time the unit spends in one call from the host, when logging. */
    class UnitCpuScope final
    {
    public:
        explicit UnitCpuScope (ExchangeLog& logToCharge);
        ~UnitCpuScope();

        UnitCpuScope (const UnitCpuScope&) = delete;
        UnitCpuScope& operator= (const UnitCpuScope&) = delete;

    private:
        ExchangeLog& log;
        const bool active;   // the log may be switched while a read waits
        std::chrono::nanoseconds start { 0 };
    };
}
