#include "bootloader/SleepInhibitor.h"
#include "bootloader/WakeKeeper.h"
#include "tests/support/StandInLogind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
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

//==============================================================================
/*  The run's policy over the lock: what the record hears of it at each turn, and what logind
    sees held. */
namespace
{
    class KeeperNotes
    {
    public:
        std::function<void (const juce::String&)> sink()
        {
            return [this] (const juce::String& line) {
                const std::lock_guard<std::mutex> held (lock);
                lines.add (line);
            };
        }

        juce::StringArray get() const
        {
            const std::lock_guard<std::mutex> held (lock);
            return lines;
        }

    private:
        mutable std::mutex lock;
        juce::StringArray lines;
    };

    size_t heldCount (const std::vector<StandInLogind::Inhibitor>& calls)
    {
        return (size_t) std::count_if (calls.begin(), calls.end(), [] (const auto& call) { return call.granted && ! call.released; });
    }

    class Keeper : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_FALSE (bus.getAddress().empty()) << "dbus-daemon did not start";
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus.getAddress().c_str(), 1);
        }

        /** Follows a run that needs the locks until the record has heard how the request went. */
        bool keepAwakeUntilNoted (WakeKeeper& keeper, int linesBefore)
        {
            return waitUntilTrue ([&] {
                keeper.follow (true);
                return notes.get().size() > linesBefore;
            });
        }

        static bool waitUntilTrue (const std::function<bool()>& condition)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (StandInLogind::patienceMs);

            while (! condition())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;

                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }

            return true;
        }

        PrivateBus bus;
        KeeperNotes notes;
    };

    TEST_F (Keeper, LetsGoOnAStallAndAsksAgainOnAResumption)
    {
        StandInLogind logind (bus.getAddress());
        ASSERT_TRUE (logind.isServing());
        WakeKeeper keeper (notes.sink());

        ASSERT_TRUE (keepAwakeUntilNoted (keeper, 0));
        EXPECT_TRUE (notes.get()[0].startsWith ("The computer is kept awake: ")) << notes.get()[0];
        ASSERT_TRUE (logind.waitUntil ([] (const auto& calls) { return heldCount (calls) == 3; }));

        // The stall: nothing is written while it lasts, and every lock goes at once.
        keeper.follow (false, true);
        EXPECT_TRUE (logind.waitUntil ([] (const auto& calls) { return calls.size() == 3 && heldCount (calls) == 0; }));
        ASSERT_EQ (notes.get().size(), 2);
        EXPECT_TRUE (notes.get()[1].startsWith ("released: the run stalled")) << notes.get()[1];

        // A late answer resumes the run: the locks are asked for anew, and held until the end.
        ASSERT_TRUE (keepAwakeUntilNoted (keeper, 2));
        EXPECT_TRUE (notes.get()[2].startsWith ("The computer is kept awake: ")) << notes.get()[2];
        EXPECT_TRUE (logind.waitUntil ([] (const auto& calls) { return calls.size() == 6 && heldCount (calls) == 3; }));

        keeper.runEnding();
        EXPECT_TRUE (logind.waitUntil ([] (const auto& calls) { return heldCount (calls) == 0; }));
        EXPECT_EQ (notes.get(), (juce::StringArray { notes.get()[0], notes.get()[1], notes.get()[2], "released: the run has ended" }));
    }

    TEST_F (Keeper, AlwaysSaysHowTheLocksStoodByTheEnding)
    {
        // A logind that never answers: a run that ends while it is asked has its line too.
        StandInLogind silent (bus.getAddress(), {}, false);
        ASSERT_TRUE (silent.isServing());

        {
            WakeKeeper keeper (notes.sink());
            keeper.follow (false);   // identifying: nothing at stake yet
            keeper.runEnding();
            EXPECT_EQ (notes.get(), juce::StringArray { WakeKeeper::notAskedLine });
        }

        WakeKeeper keeper (notes.sink());
        keeper.follow (true);
        keeper.runEnding();
        ASSERT_EQ (notes.get().size(), 2);
        EXPECT_TRUE (notes.get()[1].startsWith ("The computer could not be kept awake: ")) << notes.get()[1];
        EXPECT_TRUE (notes.get()[1].endsWith ("given up before logind answered")) << notes.get()[1];
    }
}
