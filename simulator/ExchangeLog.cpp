/*
 * Keeps a timeline of requests and writes it out as text. requestReceived appends an entry and
 * returns its index, and floorOf, answerQueued and answerTaken fill in that entry later by the
 * same index, so an index means nothing once reset has emptied the list. A UnitCpuScope adds the
 * CPU time between its construction and destruction to a running total, which each new entry
 * copies. text then gives the times relative to the first entry.
 */
#include "simulator/ExchangeLog.h"

#include <ctime>
#include <sstream>

namespace simunit
{
    namespace
    {
        // Rounded down, not towards zero: a write begun before the first request was received
        // reads as negative, and differences of times stay exact.
        int64_t micros (std::chrono::nanoseconds span)
        {
            // For example, -1500 ns becomes -2 here, where a plain duration_cast would give -1.
            return std::chrono::floor<std::chrono::microseconds> (span).count();
        }
    }

    void ExchangeLog::reset (bool enable)
    {
        enabled = enable;
        entries.clear();
        unitCpu = std::chrono::nanoseconds (0);

        // Reserving the full capacity now keeps push_back from reallocating in the middle of the
        // exchanges being timed.
        if (enabled)
            entries.reserve (maxEntries);
    }

    int ExchangeLog::requestReceived (uint8_t code, Clock::time_point receivedAt, Clock::time_point issuedAt)
    {
        if (! enabled || entries.size() >= maxEntries)
            return -1;

        // The floor starts out equal to receivedAt and stays so unless floorOf is called. The
        // copied unitCpu leaves out any scope still open, because a scope adds its time only when
        // it ends.
        entries.push_back ({ code, receivedAt, {}, {}, issuedAt, receivedAt, false, false, threadCpuTime(), unitCpu });
        return static_cast<int> (entries.size() - 1);
    }

    void ExchangeLog::floorOf (int entry, Clock::time_point floorAt)
    {
        // The -1 of a request that was not logged may be passed on here and is ignored.
        if (entry >= 0 && static_cast<size_t> (entry) < entries.size())
            entries[static_cast<size_t> (entry)].floor = floorAt;
    }

    void ExchangeLog::answerQueued (int entry, Clock::time_point readyAt)
    {
        if (entry < 0 || static_cast<size_t> (entry) >= entries.size())
            return;

        entries[static_cast<size_t> (entry)].ready = readyAt;
        entries[static_cast<size_t> (entry)].answered = true;
    }

    void ExchangeLog::answerTaken (int entry, Clock::time_point takenAt)
    {
        if (entry < 0 || static_cast<size_t> (entry) >= entries.size())
            return;

        auto& taken = entries[static_cast<size_t> (entry)];

        if (! taken.read)
        {
            taken.taken = takenAt;
            taken.read = true;
        }
    }

    std::chrono::nanoseconds ExchangeLog::threadCpuTime() noexcept
    {
#ifdef CLOCK_THREAD_CPUTIME_ID
        timespec now {};

        if (clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now) == 0)
            return std::chrono::seconds (now.tv_sec) + std::chrono::nanoseconds (now.tv_nsec);
#endif
        return std::chrono::nanoseconds (0);
    }

    std::string ExchangeLog::text (int64_t frameUs) const
    {
        std::ostringstream out;
        out << "# code request_us ready_us taken_us caller_cpu_us unit_cpu_us issued_us floor_us\n";

        if (entries.empty())
            return out.str();

        const auto origin = entries.front().received;
        out << "# origin_ns " << std::chrono::duration_cast<std::chrono::nanoseconds> (origin.time_since_epoch()).count()
            << " frame_us " << frameUs << '\n';

        for (const auto& entry : entries)
        {
            // Without the cast the uint8_t would print as a character: code 65 would come out as
            // "A".
            out << static_cast<int> (entry.code)
                << ' ' << micros (entry.received - origin)
                << ' ' << (entry.answered ? micros (entry.ready - origin) : never)
                << ' ' << (entry.read ? micros (entry.taken - origin) : never)
                << ' ' << micros (entry.callerCpu)
                << ' ' << micros (entry.unitCpu)
                << ' ' << micros (entry.issued - origin)
                << ' ' << micros (entry.floor - origin) << '\n';
        }

        return out.str();
    }

    //==============================================================================
    UnitCpuScope::UnitCpuScope (ExchangeLog& logToCharge)
        : log (logToCharge),
          active (logToCharge.isEnabled())
    {
        // A scope that began with logging off must charge nothing at its end: its start is still
        // zero, so it would add the thread's whole CPU time.
        if (active)
            start = ExchangeLog::threadCpuTime();
    }

    UnitCpuScope::~UnitCpuScope()
    {
        if (active)
            log.addUnitCpu (ExchangeLog::threadCpuTime() - start);
    }
}
