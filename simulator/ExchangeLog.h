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

        /** A request arrived, the host having begun to write it at issuedAt; returns its
            entry's number, or -1 when it is not logged. */
        int requestReceived (uint8_t code, Clock::time_point receivedAt, Clock::time_point issuedAt);

        /** When a host that takes no time at all would have had the entry's request received. */
        void floorOf (int entry, Clock::time_point floorAt);

        /** The entry's answer becomes readable then. */
        void answerQueued (int entry, Clock::time_point readyAt);

        /** The host read the first report of the entry's answer; later reads change nothing. */
        void answerTaken (int entry, Clock::time_point takenAt);

        /** CPU time the unit itself spent inside calls from the host, added as it goes. */
        void addUnitCpu (std::chrono::nanoseconds spent) noexcept { unitCpu += spent; }

        /** The calling thread's CPU time so far; zero where the platform cannot tell. */
        static std::chrono::nanoseconds threadCpuTime() noexcept;

        /** One line per request, after a header naming the columns and a line with the clock's
            reading at the first request (nanoseconds, the system's monotonic clock) and the
            link's frame: code, then times in microseconds since the first request and CPU
            times in microseconds. */
        std::string text (int64_t frameUs) const;

    private:
        struct Entry
        {
            uint8_t code;
            Clock::time_point received;
            Clock::time_point ready;
            Clock::time_point taken;
            Clock::time_point issued;
            Clock::time_point floor;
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
