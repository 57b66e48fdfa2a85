#include "tests/support/InTestUnit.h"
#include "tests/support/LeftWorkers.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/WindowSystemErrors.h"
#include "wizard/MainContentComponent.h"

#include <gtest/gtest.h>
#include <hidapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

/*  hidapi is not made for two callers at once. The wizard, its connections and its watch for
    units run here against an in-test unit behind hidapi's functions of this program's own,
    which count the callers inside them: two at once is a fault, whichever two they are (the
    watch's enumeration beside a kept connection's read, a second connection opening while the
    first is still open). The unit answers on the real clock, as a unit on the bus would.
    Beside it, the watch hands the run the unit it saw arrive. */
namespace
{
    using namespace intest;
    using Clock = std::chrono::steady_clock;

    const char* const unitPath = "intest:04d8:f045";
    // Listed before the unit when it is there: another unit that cannot be opened.
    const char* const otherUnitPath = "intest:04d8:f045:other";
    constexpr int realTimeoutMs = 20000;
    // A model pair no image is for.
    constexpr uint8_t unsupportedModel = 9, unsupportedVariant = 9;

    uint32_t nowMs()
    {
        return (uint32_t) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now().time_since_epoch()).count();
    }

    /** The one unit behind hidapi's functions, and the count of callers inside them. */
    class Bus
    {
    public:
        static Bus& instance()
        {
            static Bus bus;
            return bus;
        }

        /** A fresh unit, plugged in, answering identify with this model pair. */
        void reset (uint8_t model, uint8_t variant)
        {
            const std::lock_guard<std::mutex> hold (lock);
            unit = std::make_unique<Unit> (Flash(), std::nullopt, true, nowMs());
            unit->model = model;
            unit->variant = variant;
            plugged = true;
            otherListed = false;
            openedPaths.clear();
            holdOpens = false;
            incoming.clear();
            overlaps = 0;
            overlapWhat.clear();
            opensBegun = 0;
            opens = 0;
            enumerations = 0;
        }

        void plug (bool in)
        {
            const std::lock_guard<std::mutex> hold (lock);
            plugged = in;

            if (! in)
                unit->unplug();
            else
                unit->present = true;
        }

        /** Opens wait until letOpensGo(): a slow open, past the connection's deadline. */
        void holdOpensBack()
        {
            const std::lock_guard<std::mutex> hold (lock);
            holdOpens = true;
        }

        void letOpensGo()
        {
            {
                const std::lock_guard<std::mutex> hold (lock);
                holdOpens = false;
            }

            changed.notify_all();
        }

        /** Counts the caller in: a second caller inside is an overlap. */
        class Inside
        {
        public:
            explicit Inside (const char* what)
            {
                auto& bus = Bus::instance();

                if (bus.inside.fetch_add (1) > 0)
                {
                    const std::lock_guard<std::mutex> hold (bus.lock);
                    ++bus.overlaps;
                    bus.overlapWhat = what;
                }
            }

            ~Inside() { Bus::instance().inside.fetch_sub (1); }

            Inside (const Inside&) = delete;
            Inside& operator= (const Inside&) = delete;
        };

        void listOther (bool listed)
        {
            const std::lock_guard<std::mutex> hold (lock);
            otherListed = listed;
        }

        /** The paths listed now, in hidapi's order. */
        std::vector<const char*> listed()
        {
            const std::lock_guard<std::mutex> hold (lock);
            ++enumerations;
            std::vector<const char*> paths;

            if (otherListed)
                paths.push_back (otherUnitPath);

            if (plugged)
                paths.push_back (unitPath);

            return paths;
        }

        bool open (const std::string& path)
        {
            std::unique_lock<std::mutex> hold (lock);
            ++opensBegun;
            changed.notify_all();
            changed.wait (hold, [this] { return ! holdOpens; });
            ++opens;
            openedPaths.push_back (path);
            return plugged && path == unitPath;
        }

        void write (const uint8_t* data, size_t length)
        {
            const std::lock_guard<std::mutex> hold (lock);

            if (const auto payload = incoming.take (data, length))
                unit->take (*payload, 0, nowMs(), {});
        }

        int read (uint8_t* data, size_t room, int waitMs)
        {
            const auto until = Clock::now() + std::chrono::milliseconds (waitMs);
            std::unique_lock<std::mutex> hold (lock);

            // Only the worker adds answers, and it is here: the next one's time is known.
            while (unit->answers.empty() || isLater (unit->answers.front().at, nowMs()))
            {
                if (Clock::now() >= until)
                    return 0;

                const auto next = unit->answers.empty() ? until
                                                        : std::min (until, Clock::now() + std::chrono::milliseconds (unit->answers.front().at - nowMs()));
                hold.unlock();
                std::this_thread::sleep_until (next);
                hold.lock();
            }

            const auto report = unit->answers.front().report;
            unit->answers.pop_front();
            std::copy_n (report.begin(), std::min (room, report.size()), data);
            return (int) std::min (room, report.size());
        }

        template <typename Value>
        Value get (Value Bus::*member)
        {
            const std::lock_guard<std::mutex> hold (lock);
            return this->*member;
        }

        int overlaps = 0;
        std::string overlapWhat;
        int opensBegun = 0;
        int opens = 0;
        int enumerations = 0;
        std::vector<std::string> openedPaths;

    private:
        std::mutex lock;
        std::condition_variable changed;
        std::atomic<int> inside { 0 };
        std::unique_ptr<Unit> unit;
        bool plugged = true;
        bool otherListed = false;
        bool holdOpens = false;
        RequestAssembler incoming;
    };
}

//==============================================================================
// hidapi's functions that the connection and the watch call.
struct hid_device_
{
    int unused = 0;
};

extern "C"
{
    int HID_API_CALL hid_init()
    {
        const Bus::Inside inside ("hid_init");
        return 0;
    }

    hid_device_info* HID_API_CALL hid_enumerate (unsigned short, unsigned short)
    {
        const Bus::Inside inside ("hid_enumerate");

        hid_device_info* first = nullptr;
        hid_device_info** next = &first;

        for (const auto* path : Bus::instance().listed())
        {
            *next = new hid_device_info {};
            (*next)->path = ::strdup (path);
            (*next)->vendor_id = (unsigned short) BootLoader::vendorIdValue;
            (*next)->product_id = (unsigned short) BootLoader::productIdValue;
            next = &(*next)->next;
        }

        return first;
    }

    void HID_API_CALL hid_free_enumeration (hid_device_info* devices)
    {
        const Bus::Inside inside ("hid_free_enumeration");

        while (devices != nullptr)
        {
            auto* next = devices->next;
            std::free (devices->path);
            delete devices;
            devices = next;
        }
    }

    hid_device* HID_API_CALL hid_open_path (const char* path)
    {
        const Bus::Inside inside ("hid_open_path");
        static hid_device_ device;
        return Bus::instance().open (path) ? &device : nullptr;
    }

    int HID_API_CALL hid_write (hid_device*, const unsigned char* data, size_t length)
    {
        const Bus::Inside inside ("hid_write");
        Bus::instance().write (data, length);
        return (int) length;
    }

    int HID_API_CALL hid_read_timeout (hid_device*, unsigned char* data, size_t length, int milliseconds)
    {
        const Bus::Inside inside ("hid_read_timeout");
        return Bus::instance().read (data, length, milliseconds);
    }

    const wchar_t* HID_API_CALL hid_error (hid_device*)
    {
        const Bus::Inside inside ("hid_error");
        return nullptr;
    }

    void HID_API_CALL hid_close (hid_device*)
    {
        const Bus::Inside inside ("hid_close");
    }

    int HID_API_CALL hid_exit()
    {
        const Bus::Inside inside ("hid_exit");
        return 0;
    }
}

namespace
{
    /** The wizard on a clock of the test's, its connections and its watch ticked by hand. */
    class HidapiCallers : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            wizard = std::make_unique<MainContentComponent>();
            LeftWorkers::watch (wizard->getHidapiTurn());
            wizard->setUnitLockPrefix ("quelbrin-hidapi-callers-" + std::to_string (::getpid()));
            wizard->setRecordPlace (RecordPlace::none());
            wizard->setConnectionClock ({ [this] { return time.load(); }, false });
        }

        void TearDown() override
        {
            // A worker let go may still be inside the stand-in's call, reading this test's clock:
            // it is waited for before the clock goes.
            const auto turn = wizard->getHidapiTurn();
            wizard = nullptr;
            EXPECT_TRUE (turn->waitForWorkers (LeftWorkers::patienceMs)) << "a connection's worker never came out";
            auto& bus = Bus::instance();
            EXPECT_EQ (bus.get (&Bus::overlaps), 0) << "two callers inside hidapi at once, the last in " << bus.get (&Bus::overlapWhat);
        }

        /** Ticks the connection (its clock a tick on) once its worker's search has ended, as
            a busy machine may run it late, and the watch, until condition holds. */
        bool tickUntil (const std::function<bool()>& condition)
        {
            return pumpUntil ([&] {
                if (auto* connection = wizard->getBootLoader(); connection != nullptr && connection->getUnitSearch() != UnitSearch::searching)
                {
                    time += BootLoader::timerIntervalMs;
                    connection->tick();
                }

                if (auto* watch = wizard->getUnitWatch())
                    watch->tick();

                return condition();
            },
                              realTimeoutMs);
        }

        /** Looks of the watch, the unit left as it is: none of them starts anything. */
        void watchLooks (int looks)
        {
            for (int look = 0; look < looks; ++look)
            {
                ASSERT_NE (wizard->getUnitWatch(), nullptr);
                wizard->getUnitWatch()->tick();
                ASSERT_EQ (wizard->getState(), WizardState::updateRetry) << "look " << look;
                pumpFor (1);
            }
        }

        void pressMainButton()
        {
            auto* button = dynamic_cast<juce::Button*> (wizard->findChildWithID ("mainButton"));
            ASSERT_NE (button, nullptr);
            wizard->buttonClicked (button);
        }

        std::atomic<uint32_t> time { 0xfffff000 };
        std::unique_ptr<MainContentComponent> wizard;
    };

    // The RETRY screen after an unsupported model keeps its connection, and watches for a unit
    // plugged in anew: the watch looks only once the worker has closed the refused unit.
    TEST_F (HidapiCallers, TheRetryScreensWatchNeverEnumeratesBesideAKeptConnection)
    {
        Bus::instance().reset (unsupportedModel, unsupportedVariant);
        pressMainButton();   // START
        ASSERT_EQ (wizard->getState(), WizardState::enterUpdateMode);
        ASSERT_TRUE (tickUntil ([this] { return wizard->getState() == WizardState::updateRetry; })) << wizard->getStatusText();
        ASSERT_NE (wizard->getBootLoader(), nullptr) << "the connection is kept on the RETRY screen";

        const auto enumerationsBefore = Bus::instance().get (&Bus::enumerations);
        watchLooks (40);
        ASSERT_TRUE (pumpUntil ([this] { return wizard->getBootLoader()->hasLeftHidapi(); }, realTimeoutMs));
        watchLooks (8);
        EXPECT_GT (Bus::instance().get (&Bus::enumerations), enumerationsBefore) << "the watch looked";

        // Plugged in anew, the unit is an arrival: a second connection opens it.
        Bus::instance().plug (false);
        wizard->getUnitWatch()->tick();
        Bus::instance().plug (true);
        ASSERT_TRUE (tickUntil ([this] { return Bus::instance().get (&Bus::opens) == 2; }));
        ASSERT_TRUE (tickUntil ([this] { return wizard->getState() == WizardState::updateRetry; })) << wizard->getStatusText();
    }

    // An open that outlasts the deadline: "no unit" is said while the worker is still inside
    // hidapi. The RETRY screen watches all the same, and looks only once the worker is out.
    TEST_F (HidapiCallers, TheRetryScreensWatchWaitsForAWorkerStillOpeningTheUnit)
    {
        Bus::instance().reset (unsupportedModel, unsupportedVariant);
        Bus::instance().holdOpensBack();
        pressMainButton();   // START
        pressMainButton();   // NEXT
        ASSERT_EQ (wizard->getState(), WizardState::updating);
        ASSERT_TRUE (pumpUntil ([] { return Bus::instance().get (&Bus::opensBegun) == 1; }, realTimeoutMs));

        for (int tick = 0; tick < BootLoader::connectTicks; ++tick)
            wizard->getBootLoader()->tick();

        ASSERT_EQ (wizard->getState(), WizardState::updateRetry);
        ASSERT_NE (wizard->getUnitWatch(), nullptr) << "the screen watches whatever the worker is doing";
        const auto enumerationsBefore = Bus::instance().get (&Bus::enumerations);
        watchLooks (8);
        EXPECT_EQ (Bus::instance().get (&Bus::enumerations), enumerationsBefore) << "no look while the worker opens";

        Bus::instance().letOpensGo();
        ASSERT_TRUE (pumpUntil ([this] { return wizard->getBootLoader()->hasLeftHidapi(); }, realTimeoutMs));
        watchLooks (8);
        EXPECT_GT (Bus::instance().get (&Bus::enumerations), enumerationsBefore);

        // The unit that was there does not count; one plugged in anew does.
        Bus::instance().plug (false);
        wizard->getUnitWatch()->tick();
        Bus::instance().plug (true);
        ASSERT_TRUE (tickUntil ([this] { return Bus::instance().get (&Bus::opens) == 2; }));
    }

    // RETRY while the worker is still inside the open that outlasted the deadline: the old
    // connection goes at once (the open is held until the test lets it go, so a message
    // thread that waited for it would never come back), and the new one's worker calls
    // nothing until the old one is out.
    TEST_F (HidapiCallers, RetryHandsTheUnitOnOnlyOnceTheOldWorkerIsOutOfItsOpen)
    {
        auto& bus = Bus::instance();
        bus.reset (unsupportedModel, unsupportedVariant);
        bus.holdOpensBack();
        pressMainButton();   // START
        pressMainButton();   // NEXT
        ASSERT_TRUE (pumpUntil ([&bus] { return bus.get (&Bus::opensBegun) == 1; }, realTimeoutMs));

        for (int tick = 0; tick < BootLoader::connectTicks; ++tick)
            wizard->getBootLoader()->tick();

        ASSERT_EQ (wizard->getState(), WizardState::updateRetry);
        const auto enumerationsBefore = bus.get (&Bus::enumerations);
        pressMainButton();   // RETRY
        ASSERT_EQ (wizard->getState(), WizardState::updating);

        // The new connection's search has no time running while it waits.
        for (int tick = 0; tick < 2 * BootLoader::connectTicks; ++tick)
            wizard->getBootLoader()->tick();

        pumpFor (20);
        EXPECT_EQ (wizard->getState(), WizardState::updating) << wizard->getStatusText();
        EXPECT_EQ (bus.get (&Bus::enumerations), enumerationsBefore) << "the new worker listed units beside the old one's open";
        EXPECT_EQ (bus.get (&Bus::opensBegun), 1);

        bus.letOpensGo();
        ASSERT_TRUE (tickUntil ([&bus] { return bus.get (&Bus::opens) == 2; }));
        ASSERT_TRUE (tickUntil ([this] { return wizard->getState() == WizardState::updateRetry; })) << wizard->getStatusText();
    }

    // The RETRY screen after a unit that could not be opened: a unit that arrives beside it,
    // listed after it, is the one the next run opens.
    TEST_F (HidapiCallers, TheRunOpensTheUnitThatArrivedNotTheFirstListed)
    {
        auto& bus = Bus::instance();
        bus.reset (unsupportedModel, unsupportedVariant);
        bus.plug (false);
        bus.listOther (true);
        pressMainButton();   // START: the other unit is there, and the update starts by itself
        ASSERT_TRUE (tickUntil ([this] { return wizard->getState() == WizardState::updateRetry; })) << wizard->getStatusText();
        ASSERT_EQ (bus.get (&Bus::openedPaths), std::vector<std::string> { otherUnitPath });

        bus.plug (true);
        ASSERT_TRUE (tickUntil ([&bus] { return bus.get (&Bus::opens) == 2; }));
        EXPECT_EQ (bus.get (&Bus::openedPaths)[1], unitPath);
    }
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    ignoreWindowSystemErrors();
    return RUN_ALL_TESTS();
}
