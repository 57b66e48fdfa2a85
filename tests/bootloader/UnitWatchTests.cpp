#include "bootloader/UnitWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

/*  The watch on its own, over a scripted list of units: one entry per look, the first being
    the look it takes when it is made. Looks come every quarter of a second, so a unit is
    reported at its fifth look in a row: a second after it was first listed. */
namespace
{
    using Looks = std::vector<std::vector<std::string>>;

    struct WatchCase
    {
        const char* name;
        UnitWatch::Counts counts;
        Looks looks;
        int reportedAt;   // the look that reports, -1: none
    };

    void PrintTo (const WatchCase& c, std::ostream* os) { *os << c.name; }

    const std::vector<std::string> none, unit { "unit-a" }, both { "unit-a", "unit-b" };

    Looks repeated (std::vector<std::string> listed, int times, Looks before = {})
    {
        before.insert (before.end(), (size_t) times, listed);
        return before;
    }

    const WatchCase watchCases[] = {
        { "unitThereFromTheStart", UnitWatch::Counts::unitsThere, repeated (unit, 20), 4 },
        { "unitArrivingLater", UnitWatch::Counts::unitsThere, repeated (unit, 20, { none, none, none }), 7 },
        { "aUnitThatFlickersSettlesAgain", UnitWatch::Counts::unitsThere, repeated (unit, 20, { unit, unit, unit, none }), 8 },
        { "noUnitEver", UnitWatch::Counts::unitsThere, repeated (none, 40), -1 },
        { "arrivalsOnlyIgnoreAUnitThatStays", UnitWatch::Counts::arrivalsOnly, repeated (unit, 40), -1 },
        { "arrivalsOnlyTakeAUnitPluggedInAgain", UnitWatch::Counts::arrivalsOnly, repeated (unit, 20, { unit, unit, none }), 7 },
        { "arrivalsOnlyTakeAUnitAfterNone", UnitWatch::Counts::arrivalsOnly, repeated (unit, 20, { none }), 5 },
        { "arrivalsOnlyTakeASecondUnitBesideTheFirst", UnitWatch::Counts::arrivalsOnly, repeated (both, 20, { unit, unit }), 6 },
    };

    class WatchesUnits : public ::testing::TestWithParam<WatchCase>
    {};

    TEST_P (WatchesUnits, ReportsOnceAtTheLookThatEndsTheSettle)
    {
        const auto& c = GetParam();
        size_t look = 0;
        int reports = 0, reportedAt = -1;

        UnitWatch watch (
            c.counts, [&] { reportedAt = (int) look - 1; ++reports; }, false,
            [&] { return c.looks[std::min (look++, c.looks.size() - 1)]; });

        // The watch took the first look when it was made.
        for (size_t tick = 1; tick < c.looks.size(); ++tick)
            watch.tick();

        EXPECT_EQ (reportedAt, c.reportedAt);
        EXPECT_EQ (reports, c.reportedAt >= 0 ? 1 : 0) << "once, however long the unit stays";
    }

    INSTANTIATE_TEST_SUITE_P (UnitWatch, WatchesUnits, ::testing::ValuesIn (watchCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (UnitWatch, MayBeDestroyedInsideItsReport)
    {
        std::unique_ptr<UnitWatch> watch;
        int reports = 0;
        watch = std::make_unique<UnitWatch> (
            UnitWatch::Counts::unitsThere, [&] { ++reports; watch = nullptr; }, false, [] { return unit; });

        for (int look = 0; look < 10 && watch != nullptr; ++look)
            watch->tick();

        EXPECT_EQ (watch, nullptr);
        EXPECT_EQ (reports, 1);
    }
}
