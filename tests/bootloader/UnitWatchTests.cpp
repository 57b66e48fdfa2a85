#include "bootloader/UnitMonitor.h"
#include "bootloader/UnitWatch.h"

#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

/*  The watch on its own, over a scripted list of units: one entry per look, the first being
    the look it takes when it is made. Looks come every quarter of a second, so a unit is
    reported at its fifth look in a row under one path: a second after it was first listed
    there. */
namespace
{
    using Listed = std::vector<ListedUnit>;
    using Looks = std::vector<Listed>;

    struct WatchCase
    {
        const char* name;
        UnitWatch::Counts counts;
        Looks looks;
        int reportedAt;         // the look that reports, -1: none
        const char* reported;   // the path it names
    };

    void PrintTo (const WatchCase& c, std::ostream* os) { *os << c.name; }

    const ListedUnit unitA { "unit-a", "serial-1" }, unitB { "unit-b", "serial-2" };
    // The same unit gone and back between two looks: the same path, a device node made anew.
    const ListedUnit unitABack { "unit-a", "serial-1, node made again" };
    const Listed none, unit { unitA }, both { unitA, unitB }, onlyB { unitB }, unitBack { unitABack };

    Looks repeated (const Listed& listed, int times, Looks before = {})
    {
        before.insert (before.end(), (size_t) times, listed);
        return before;
    }

    Looks then (Looks first, const Looks& second)
    {
        first.insert (first.end(), second.begin(), second.end());
        return first;
    }

    using Counts = UnitWatch::Counts;

    const WatchCase watchCases[] = {
        { "unitThereFromTheStart", Counts::unitsThere, repeated (unit, 20), 4, "unit-a" },
        { "unitArrivingLater", Counts::unitsThere, repeated (unit, 20, { none, none, none }), 7, "unit-a" },
        { "aUnitThatFlickersSettlesAgain", Counts::unitsThere, repeated (unit, 20, { unit, unit, unit, none }), 8, "unit-a" },
        { "noUnitEver", Counts::unitsThere, repeated (none, 40), -1, "" },
        // The first unit leaves after two looks, another comes under a path of its own.
        { "aUnitUnderANewPathWaitsItsFullSecond", Counts::unitsThere, repeated (onlyB, 20, { unit, unit }), 6, "unit-b" },
        { "aUnitBackUnderItsPathBetweenTwoLooksStartsItsCountAgain", Counts::unitsThere, repeated (unitBack, 20, { unit, unit, unit }), 7, "unit-a" },
        { "arrivalsOnlyIgnoreAUnitThatStays", Counts::arrivalsOnly, repeated (unit, 40), -1, "" },
        { "arrivalsOnlyTakeAUnitPluggedInAgain", Counts::arrivalsOnly, repeated (unit, 20, { unit, unit, none }), 7, "unit-a" },
        { "arrivalsOnlyTakeAUnitAfterNone", Counts::arrivalsOnly, repeated (unit, 20, { none }), 5, "unit-a" },
        { "arrivalsOnlyTakeASecondUnitBesideTheFirst", Counts::arrivalsOnly, repeated (both, 20, { unit, unit }), 6, "unit-b" },
        { "arrivalsOnlyTakeAUnitGoneAndBackBetweenTwoLooks", Counts::arrivalsOnly, repeated (unitBack, 20, { unit, unit }), 6, "unit-a" },
        // A second unit comes for three looks, not long enough to settle, beside one that stays.
        { "arrivalsOnlyIgnoreASecondUnitThatComesAndGoesBesideOneThatStays", Counts::arrivalsOnly,
          then (repeated (both, 3, { unit, unit }), repeated (unit, 40)), -1, "" },
        { "aSecondUnitThatComesAndGoesBesideOneThatStaysDoesNotShortenItsSettle", Counts::unitsThere,
          then (repeated (both, 3, { none }), repeated (unit, 20)), 5, "unit-a" },
    };

    class WatchesUnits : public ::testing::TestWithParam<WatchCase>
    {};

    TEST_P (WatchesUnits, ReportsOnceAtTheLookThatEndsTheSettle)
    {
        const auto& c = GetParam();
        size_t look = 0;
        int reports = 0, reportedAt = -1;
        std::string reported;

        UnitWatch watch (
            c.counts, [&] (const std::string& path) { reportedAt = (int) look - 1; reported = path; ++reports; }, false,
            [&] { return c.looks[std::min (look++, c.looks.size() - 1)]; });

        // The watch took the first look when it was made.
        for (size_t tick = 1; tick < c.looks.size(); ++tick)
            watch.tick();

        EXPECT_EQ (reportedAt, c.reportedAt);
        EXPECT_EQ (reported, c.reported) << "the run is handed the unit that settled";
        EXPECT_EQ (reports, c.reportedAt >= 0 ? 1 : 0) << "once, however long the unit stays";
    }

    INSTANTIATE_TEST_SUITE_P (UnitWatch, WatchesUnits, ::testing::ValuesIn (watchCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (UnitWatch, MayBeDestroyedInsideItsReport)
    {
        std::unique_ptr<UnitWatch> watch;
        int reports = 0;
        watch = std::make_unique<UnitWatch> (
            UnitWatch::Counts::unitsThere, [&] (const std::string&) { ++reports; watch = nullptr; }, false, [] { return unit; });

        for (int look = 0; look < 10 && watch != nullptr; ++look)
            watch->tick();

        EXPECT_EQ (watch, nullptr);
        EXPECT_EQ (reports, 1);
    }

    // A look that is not the watch's turn is no look: it neither counts nor resets, and the
    // first look of an arrivals-only watch (what was there before) waits for the turn too.
    TEST (UnitWatch, LooksOnlyInItsTurn)
    {
        bool myTurn = false;
        int looks = 0, reports = 0;
        Listed listed = unit;
        UnitWatch watch (
            UnitWatch::Counts::arrivalsOnly, [&] (const std::string&) { ++reports; }, false, [&] { ++looks; return listed; },
            [&] { return myTurn; });

        for (int tick = 0; tick < 10; ++tick)
            watch.tick();

        EXPECT_EQ (looks, 0);
        myTurn = true;
        watch.tick();   // what is there now was there before

        for (int tick = 0; tick < 10; ++tick)
            watch.tick();

        EXPECT_EQ (reports, 0);
        listed = both;

        for (int tick = 0; tick < UnitWatch::settleLooks; ++tick)
            watch.tick();

        myTurn = false;

        for (int tick = 0; tick < 10; ++tick)
            watch.tick();

        EXPECT_EQ (reports, 0) << "the settle goes on in turns only";
        myTurn = true;
        watch.tick();
        EXPECT_EQ (reports, 1);
    }

    //==============================================================================
    /*  With the system's events: a stand-in system that says which nodes it has handed over,
        and wakes the watch as an event from the monitor's thread would. */
    struct StandInSystem
    {
        std::set<std::string> handedOver;
        bool starts = true;
        UnitEvents::Wake wake;
    };

    class StandInEvents final : public UnitEvents
    {
    public:
        explicit StandInEvents (StandInSystem& systemToUse) : system (systemToUse) {}

        bool start (Wake wake) override
        {
            system.wake = std::move (wake);
            return system.starts;
        }

        bool isHandedOver (const std::string& path) override { return system.handedOver.count (path) > 0; }

    private:
        StandInSystem& system;
    };

    struct Look
    {
        Listed listed;
        std::set<std::string> handedOver;
    };

    struct EventCase
    {
        const char* name;
        UnitWatch::Counts counts;
        std::vector<Look> looks;   // the first is the look the watch takes when it is made
        int reportedAt;
        const char* reported;
    };

    void PrintTo (const EventCase& c, std::ostream* os) { *os << c.name; }

    std::vector<Look> lookTimes (const Look& look, int times, std::vector<Look> before = {})
    {
        before.insert (before.end(), (size_t) times, look);
        return before;
    }

    const std::set<std::string> nothing {}, nodeA { "unit-a" }, nodeB { "unit-b" };

    const EventCase eventCases[] = {
        // Listed once the kernel has made the node; taken once udev is done with it.
        { "aUnitIsTakenAtTheLookThatFindsItHandedOver", Counts::unitsThere,
          lookTimes ({ unit, nodeA }, 5, { { none, nothing }, { unit, nothing }, { unit, nothing } }), 3, "unit-a" },
        { "aUnitHandedOverBeforeTheWatchIsTakenAtTheNextLook", Counts::unitsThere, lookTimes ({ unit, nodeA }, 5), 1, "unit-a" },
        // A node udev never hands over (its rules stuck, say) still settles in its second.
        { "aUnitNeverHandedOverSettlesAsWithoutEvents", Counts::unitsThere, lookTimes ({ unit, nothing }, 20, { { none, nothing } }), 5, "unit-a" },
        { "theUnitHandedOverIsTakenNotTheFirstListed", Counts::unitsThere,
          lookTimes ({ both, nodeB }, 5, { { none, nothing } }), 1, "unit-b" },
        { "arrivalsOnlyIgnoreAHandedOverUnitThatStays", Counts::arrivalsOnly, lookTimes ({ unit, nodeA }, 40), -1, "" },
        // The node made anew: what udev said of the old one does not carry over.
        { "arrivalsOnlyTakeAUnitReplacedUnderItsPathOnceTheNewNodeIsHandedOver", Counts::arrivalsOnly,
          lookTimes ({ unitBack, nodeA }, 5, { { unit, nodeA }, { unit, nodeA }, { unitBack, nothing }, { unitBack, nothing } }), 4, "unit-a" },
    };

    class WatchesUnitsWithEvents : public ::testing::TestWithParam<EventCase>
    {};

    TEST_P (WatchesUnitsWithEvents, ReportsOnceAtTheLookThatFindsTheUnitSettled)
    {
        const auto& c = GetParam();
        StandInSystem system;
        size_t look = 0;
        int reports = 0, reportedAt = -1;
        std::string reported;

        const auto lister = [&] {
            const auto& now = c.looks[std::min (look++, c.looks.size() - 1)];
            system.handedOver = now.handedOver;
            return now.listed;
        };
        UnitWatch watch (
            c.counts, [&] (const std::string& path) { reportedAt = (int) look - 1; reported = path; ++reports; }, false,
            lister, {}, std::make_unique<StandInEvents> (system));
        ASSERT_TRUE (watch.hearsEvents());

        for (size_t tick = 1; tick < c.looks.size(); ++tick)
            watch.tick();

        EXPECT_EQ (reportedAt, c.reportedAt);
        EXPECT_EQ (reported, c.reported);
        EXPECT_EQ (reports, c.reportedAt >= 0 ? 1 : 0);
    }

    INSTANTIATE_TEST_SUITE_P (UnitWatch, WatchesUnitsWithEvents, ::testing::ValuesIn (eventCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (UnitWatch, PollsWhenTheEventsCannotStart)
    {
        StandInSystem system;
        system.starts = false;
        system.handedOver = nodeA;
        int looks = 0, reportedAt = -1;
        UnitWatch watch (
            Counts::unitsThere, [&] (const std::string&) { reportedAt = looks - 1; }, false, [&] { ++looks; return unit; }, {},
            std::make_unique<StandInEvents> (system));

        EXPECT_FALSE (watch.hearsEvents());

        for (int tick = 0; tick < 10; ++tick)
            watch.tick();

        EXPECT_EQ (reportedAt, 4) << "a unit there from the start waits its second, as with no events";
    }

    // On the message thread, as the wizard has it: no look between events, and one after an
    // event from the monitor's thread.
    TEST (UnitWatch, WithEventsLooksWhenTheSystemSpeaks)
    {
        StandInSystem system;
        int looks = 0;
        Listed listed = none;
        std::string reported;
        UnitWatch watch (
            Counts::arrivalsOnly, [&] (const std::string& path) { reported = path; }, true, [&] { ++looks; return listed; }, {},
            std::make_unique<StandInEvents> (system));

        // A watch that polled would have looked about three times by now.
        pumpFor (3 * UnitWatch::pollIntervalMs);
        EXPECT_EQ (looks, 1);

        listed = unit;
        system.handedOver = nodeA;
        std::thread ([&system] { system.wake(); }).join();

        EXPECT_TRUE (pumpUntil ([&] { return ! reported.empty(); }, 10000));
        EXPECT_EQ (reported, "unit-a");
    }

    // A look put off for a worker still inside hidapi comes back by itself: no event would
    // bring it, and the unit there must not be missed.
    TEST (UnitWatch, WithEventsALookPutOffIsTakenOnceItIsTheWatchsTurn)
    {
        StandInSystem system;
        system.handedOver = nodeA;
        bool myTurn = false;
        std::string reported;
        UnitWatch watch (
            Counts::unitsThere, [&] (const std::string& path) { reported = path; }, true, [] { return unit; },
            [&] { return myTurn; }, std::make_unique<StandInEvents> (system));

        myTurn = true;
        EXPECT_TRUE (pumpUntil ([&] { return ! reported.empty(); }, 10000));
    }

    // The in-process tests' hidapi is the simulated unit: udev would never speak of it, on a
    // machine whose udev runs too.
    TEST (UnitMonitor, HearsNothingForAStandInInHidapisPlace)
    {
        EXPECT_EQ (UnitMonitor::open(), nullptr);
    }
}
