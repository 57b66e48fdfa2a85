#include "bootloader/SleepInhibitor.h"
#include "tests/support/StandInLogind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

/*  The lock on its own, against what it may find as the system bus: a logind that grants it,
    none at all, a bus with nobody on it as logind, and a logind that never answers. Each case
    waits for the lock's own outcome, never for a time. */
namespace
{
    enum class Bus
    {
        none,            // nothing listens where the bus should be
        withoutLogind,   // a bus, but nobody owns logind's name
        logindAnswering,
        logindSilent
    };

    struct InhibitorCase
    {
        const char* name;
        Bus bus;
        SleepInhibitor::State outcome;
        const char* said;   // in the line for the record of the run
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

        if (c.bus == Bus::logindAnswering || c.bus == Bus::logindSilent)
        {
            logind = std::make_unique<StandInLogind> (bus->getAddress(), StandInLogind::Listener(), c.bus == Bus::logindAnswering);
            ASSERT_TRUE (logind->isServing());
        }

        auto inhibitor = std::make_unique<SleepInhibitor>();
        ASSERT_TRUE (settledWithin (*inhibitor, StandInLogind::patienceMs));
        EXPECT_EQ (inhibitor->getState(), c.outcome);
        EXPECT_TRUE (inhibitor->describe().contains (c.said)) << inhibitor->describe();

        if (logind != nullptr)
        {
            const auto calls = logind->getInhibitors();
            ASSERT_EQ (calls.size(), 1u);
            EXPECT_EQ (calls[0].what, "sleep:idle:shutdown");
            EXPECT_EQ (calls[0].who, SleepInhibitor::holder);
            EXPECT_EQ (calls[0].why, SleepInhibitor::reason);
            EXPECT_EQ (calls[0].mode, "block");
            EXPECT_FALSE (calls[0].released);
        }

        inhibitor = nullptr;

        if (c.bus == Bus::logindAnswering)
        {
            EXPECT_TRUE (logind->waitUntil ([] (const auto& calls) { return calls.size() == 1 && calls[0].released; }));
        }
    }

    const InhibitorCase inhibitorCases[] = {
        { "granted", Bus::logindAnswering, SleepInhibitor::State::held, "The computer is kept awake" },
        { "noBus", Bus::none, SleepInhibitor::State::unavailable, "no system bus" },
        { "noLogind", Bus::withoutLogind, SleepInhibitor::State::unavailable, "org.freedesktop.DBus.Error.ServiceUnknown" },
        // Given up after the request's time-out, not sd-bus's own 25 s.
        { "logindNeverAnswers", Bus::logindSilent, SleepInhibitor::State::unavailable, "did not answer" },
    };

    INSTANTIATE_TEST_SUITE_P (SleepInhibitor, Inhibitor, ::testing::ValuesIn (inhibitorCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
