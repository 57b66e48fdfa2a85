#include "bootloader/SleepInhibitor.h"
#include "tests/support/StandInLogind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/*  The lock on its own, against what it may find as the system bus: a logind that grants
    every kind, one that grants only what polkit grants a user who is not at the seat, none at
    all, a bus with nobody on it as logind, and a logind that never answers. Each case waits
    for the lock's own outcome, never for a time. */
namespace
{
    enum class Bus
    {
        none,            // nothing listens where the bus should be
        withoutLogind,   // a bus, but nobody owns logind's name
        logindAnswering,
        logindNotAtTheSeat,
        logindSilent
    };

    struct InhibitorCase
    {
        const char* name;
        Bus bus;
        SleepInhibitor::State outcome;
        const char* said;                // in the line for the record of the run
        std::vector<std::string> held;   // the kinds logind sees held, in the order asked
    };

    void PrintTo (const InhibitorCase& c, std::ostream* os) { *os << c.name; }

    bool settledWithin (const SleepInhibitor& inhibitor, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        while (inhibitor.getState() == SleepInhibitor::State::asking)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return true;
    }

    class Inhibitor : public ::testing::TestWithParam<InhibitorCase>
    {};

    TEST_P (Inhibitor, SettlesAndSaysHowAndLetsGoWhenDestroyed)
    {
        const auto& c = GetParam();
        std::unique_ptr<PrivateBus> bus;
        std::unique_ptr<StandInLogind> logind;
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", PrivateBus::nowhere, 1);

        if (c.bus != Bus::none)
        {
            bus = std::make_unique<PrivateBus>();
            ASSERT_FALSE (bus->getAddress().empty()) << "dbus-daemon did not start";
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus->getAddress().c_str(), 1);
        }

        if (c.bus != Bus::none && c.bus != Bus::withoutLogind)
        {
            const auto policy = c.bus == Bus::logindNotAtTheSeat ? StandInLogind::Policy::notAtTheSeat : StandInLogind::Policy::grantsAll;
            logind = std::make_unique<StandInLogind> (bus->getAddress(), StandInLogind::Listener(), c.bus != Bus::logindSilent, policy);
            ASSERT_TRUE (logind->isServing());
        }

        auto inhibitor = std::make_unique<SleepInhibitor>();
        ASSERT_TRUE (settledWithin (*inhibitor, StandInLogind::patienceMs));
        EXPECT_EQ (inhibitor->getState(), c.outcome);
        EXPECT_TRUE (inhibitor->describe().contains (c.said)) << inhibitor->describe();

        const auto heldNow = [&logind] {
            std::vector<std::string> held;

            for (const auto& call : logind->getInhibitors())
                if (call.granted && ! call.released)
                    held.push_back (call.what);

            return held;
        };

        if (logind != nullptr)
        {
            // Every kind on its own, never a mask of several, which policy may refuse whole.
            ASSERT_TRUE (logind->waitUntil ([] (const auto& calls) { return calls.size() == 3; }));
            std::vector<std::string> asked;

            for (const auto& call : logind->getInhibitors())
            {
                asked.push_back (call.what);
                EXPECT_EQ (call.who, SleepInhibitor::holder);
                EXPECT_EQ (call.why, SleepInhibitor::reason);
                EXPECT_EQ (call.mode, "block");
            }

            EXPECT_EQ (asked, (std::vector<std::string> { "sleep", "idle", "shutdown" }));
            EXPECT_EQ (heldNow(), c.held);
        }

        inhibitor = nullptr;

        if (logind != nullptr)
        {
            EXPECT_TRUE (logind->waitUntil ([] (const auto& calls) {
                return std::all_of (calls.begin(), calls.end(), [] (const auto& call) { return call.released || ! call.granted; });
            }));
            EXPECT_TRUE (heldNow().empty()) << "every lock held is let go";
        }
    }

    const InhibitorCase inhibitorCases[] = {
        { "granted", Bus::logindAnswering, SleepInhibitor::State::held, "The computer is kept awake: logind's block inhibitor for sleep, idle and shutdown", { "sleep", "idle", "shutdown" } },
        { "notAtTheSeat", Bus::logindNotAtTheSeat, SleepInhibitor::State::held, "The computer is kept awake: logind's block inhibitor for sleep and idle; logind refused shutdown (org.freedesktop.DBus.Error.AccessDenied", { "sleep", "idle" } },
        { "noBus", Bus::none, SleepInhibitor::State::unavailable, "no system bus", {} },
        { "noLogind", Bus::withoutLogind, SleepInhibitor::State::unavailable, "org.freedesktop.DBus.Error.ServiceUnknown", {} },
        // Given up after the request's time-out, not sd-bus's own 25 s.
        { "logindNeverAnswers", Bus::logindSilent, SleepInhibitor::State::unavailable, "sleep, idle and shutdown: logind did not answer within 1000 ms", {} },
    };

    INSTANTIATE_TEST_SUITE_P (SleepInhibitor, Inhibitor, ::testing::ValuesIn (inhibitorCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
