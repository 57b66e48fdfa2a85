/*
 * Plays a simulated unit on a USB gadget: takes reports off the bus, has the model act on the
 * frames in them, sends the answers back and ends with a verdict file. The thread in run() plugs
 * and pulls the cable and decides when the unit ends, while a receiver queues reports and a worker
 * carries them out. The threads share the queue, the counters and the flags under one lock and
 * wake one another through one condition variable. Reads and writes on the bus happen outside that
 * lock, because they block until the host acts.
 */
#include "GadgetUnit.h"

#include "simulator/WireFormat.h"

#include <cstdio>
#include <ctime>
#include <fstream>

namespace usbgadget
{
    namespace
    {
        constexpr auto startApplication = static_cast<uint8_t> (simunit::Command::startApplication);
        // Upper bound on how late run() sees a stop request or the end of the lifetime: neither of
        // them signals the condition variable.
        constexpr auto supervisionPeriod = std::chrono::milliseconds (5);

        void sleepMs (int ms)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (ms));
        }
    }

    GadgetUnit::GadgetUnit (UsbGadget& usbGadget, HidFunction& hidFunction, const UnitSettings& unitSettings)
        : gadget (usbGadget),
          function (hidFunction),
          settings (unitSettings)
    {
    }

    void GadgetUnit::run (const std::atomic<bool>& stopRequested)
    {
        // The lifetime counts from here, so the delay and the flaps use it up: with a lifetime of
        // 1000 ms, a delay of 300 and two flaps of 50 up and 50 down, 500 ms are left for service.
        const auto began = Clock::now();
        sleepMs (settings.plugInAfterMs);

        // The flaps come before the threads start, so no report is read during them, and they are
        // not counted: after three flaps the verdict still starts from one plug-in and no unplug.
        for (int flap = 0; flap < settings.flaps; ++flap)
        {
            gadget.plugIn();
            sleepMs (settings.flapUpMs);
            gadget.unplug();
            sleepMs (settings.flapDownMs);
        }

        gadget.plugIn();
        ++plugIns;
        std::thread receiver ([this] { receive(); });
        std::thread worker ([this] { work(); });
        receiver.detach();   // waits in a read that only the bus ends
        worker.detach();

        std::unique_lock<std::mutex> guard (lock);
        const char* ending = "stopped";

        for (;;)
        {
            // Tested first, so a start request wins over a stop or an expired lifetime seen in the
            // same round.
            if (started)
            {
                ending = "started";
                break;
            }
            if (stopRequested)
                break;
            if (settings.lifetimeMs > 0 && Clock::now() - began > std::chrono::milliseconds (settings.lifetimeMs))
            {
                ending = "lifetime";
                break;
            }
            if (unplugWanted)
            {
                unplugWanted = false;
                pullCable();

                // A negative delay leaves the cable out; zero plugs it in again at once.
                if (settings.plugInAgainAfterMs >= 0)
                {
                    // The worker needs the lock to notice the pull and drop what it was doing, so
                    // it must not be held through the sleep.
                    guard.unlock();
                    sleepMs (settings.plugInAgainAfterMs);
                    guard.lock();
                    gadget.plugIn();
                    ++plugIns;
                }
            }
            changed.wait_for (guard, supervisionPeriod);
        }

        // This last unplug is not counted in unplugs. The lock is still held, so the counters and
        // the model stand still while the verdict is written.
        gadget.unplug();
        writeVerdict (ending);
        over = true;   // the worker leaves its wait before the lock and its condition go
        changed.notify_all();
    }

    void GadgetUnit::receive()
    {
        // A unit that is acting on a frame does not arm its endpoint for the next report, or,
        // as Microchip's device does, arms it once more before it acts.
        const int armedWhileBusy = settings.takesOneMoreWhileBusy ? 2 : 1;

        for (;;)
        {
            {
                std::unique_lock<std::mutex> guard (lock);
                // With a limit of 1, the next read waits until the worker is done with the last
                // report. With 2, one further report is taken during the work, and the third
                // waits.
                changed.wait (guard, [&] { return pending < armedWhileBusy || started || over; });
                if (started || over)
                    return;
            }

            std::vector<uint8_t> report (HidFunction::reportSize);
            const auto length = function.readReport (report.data());
            if (length < 0)
                continue;   // the link went down; the next read waits until it is up again

            // A short report is cut to its real length, so the worker does not parse bytes that
            // did not arrive.
            report.resize (static_cast<size_t> (length));
            std::lock_guard<std::mutex> guard (lock);
            ++reports;
            ++pending;
            received.push_back (std::move (report));
            // Compared for equality because the count runs on across plug-ins: with 3, the third
            // report pulls the cable and the fourth does not pull it again.
            if (settings.unplugAfterReports > 0 && static_cast<int> (reports) == settings.unplugAfterReports)
                unplugWanted = true;
            changed.notify_all();
        }
    }

    void GadgetUnit::work()
    {
        for (;;)
        {
            std::vector<uint8_t> report;
            unsigned from = 0;
            {
                std::unique_lock<std::mutex> guard (lock);
                changed.wait (guard, [&] { return ! received.empty() || started || over; });
                if (started || over)
                    return;
                report = std::move (received.front());
                received.pop_front();
                // Read in the same locked step as the report is taken, so it names the connection
                // the report arrived on.
                from = connection;
            }

            for (auto byte : report)
            {
                // Other outcomes go on to the next byte, and the assembler is not reset at a
                // report's end, so a frame can span several reports.
                if (assembler.take (byte) == simunit::FrameAssembler::Outcome::frame)
                {
                    carryOut (assembler.payload());
                    assembler.reset();
                    break;   // the device stops parsing its buffer at the frame's end
                }
            }

            std::lock_guard<std::mutex> guard (lock);
            // After a pull, pending is already back at 0. Counting this report down as well would
            // make it -1 and let one report too many off the bus.
            if (from == connection)
                --pending;
            changed.notify_all();
        }
    }

    // The model acts first, then the busy time passes, then the answer goes out. A cable pulled
    // during the busy time therefore loses the answer, but not the change in the model.
    void GadgetUnit::carryOut (const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> body;
        unsigned during = 0;
        {
            std::lock_guard<std::mutex> guard (lock);
            body = model.carryOut (payload, settings.model);
            during = connection;
        }

        const auto code = payload.front();
        // The range check keeps a request code without a slot from indexing past busyMs; such a
        // request takes no extra time.
        if (code < simunit::commandSlots && settings.busyMs[code] > 0)
        {
            // A unit that loses its power stops whatever it was doing.
            std::unique_lock<std::mutex> guard (lock);
            // Other notifications only repeat the test. With 500 ms set and a pull after 200, the
            // wait ends at about 200 and no answer follows.
            changed.wait_for (guard, std::chrono::milliseconds (settings.busyMs[code]),
                              [&] { return connection != during; });
            if (connection != during)
                return;
        }

        if (code == startApplication)
        {
            std::lock_guard<std::mutex> guard (lock);
            started = true;   // leaves update mode: the bootloader's device goes from the bus
            changed.notify_all();
            return;
        }

        if (! body.empty())
            answer (body);
    }

    // The lock must not be held on entry: the write blocks until the host takes the report, and
    // the counters are then updated under the lock.
    void GadgetUnit::answer (const std::vector<uint8_t>& body)
    {
        const auto frame = simunit::wire::encodeFrame (body, false);
        // Each report of the answer overwrites the front of the buffer; the rest stays as it was.
        for (size_t at = 0; at < frame.size(); at += transmitBuffer.size())
        {
            // A frame of 100 bytes goes out as two reports: 64 bytes, then 36 new ones followed by
            // bytes 36 to 63 of the first report.
            const auto part = std::min (transmitBuffer.size(), frame.size() - at);
            std::copy (frame.begin() + static_cast<long> (at), frame.begin() + static_cast<long> (at + part), transmitBuffer.begin());
            const bool sent = function.writeReport (transmitBuffer.data());
            std::lock_guard<std::mutex> guard (lock);
            // Counts reports rather than whole answers. A failed write adds one loss, and the rest
            // of the answer is not tried.
            ++(sent ? answersSent : answersLost);
            if (! sent)
                return;
        }
    }

    // The caller holds the lock. Moving connection on at the pull is what ends the worker's busy
    // wait and marks the report in its hands as stale.
    void GadgetUnit::pullCable()
    {
        gadget.unplug();
        ++unplugs;
        ++connection;
        // Keeps the time of the first pull; -1 in the verdict means that the cable was not pulled.
        if (unpluggedAtMs < 0)
            unpluggedAtMs = monotonicMs();
        // Reports the endpoint held are gone with the power; the device starts afresh.
        received.clear();
        pending = 0;
        assembler.reset();
        changed.notify_all();
    }

    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345. The clock is the
    // system's own, so other processes on the same machine can compare their readings with it.
    long long GadgetUnit::monotonicMs()
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return static_cast<long long> (now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    void GadgetUnit::writeVerdict (const char* ending)
    {
        simunit::Summary summary;
        model.fill (summary);
        summary.state = started ? simunit::UnitState::application : simunit::UnitState::updateMode;
        summary.model = settings.model.model;

        // Written under a temporary name and renamed once closed, so whoever waits for the
        // verdict's name does not find a half-written file.
        std::ofstream file (settings.verdictPath + ".part");
        file << simunit::formatSummary (summary)
             << "gadget.ending=" << ending << "\n"
             << "gadget.reports=" << reports << "\n"
             << "gadget.plugIns=" << plugIns << "\n"
             << "gadget.unplugs=" << unplugs << "\n"
             << "gadget.unpluggedAtMs=" << unpluggedAtMs << "\n"
             << "gadget.answersSent=" << answersSent << "\n"
             << "gadget.answersLost=" << answersLost << "\n"
             << "gadget.configured=" << function.enables() << "\n";
        file.close();
        std::rename ((settings.verdictPath + ".part").c_str(), settings.verdictPath.c_str());
    }
}
