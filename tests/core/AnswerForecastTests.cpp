#include "bootloader/core/AnswerForecast.h"

#include <gtest/gtest.h>

#include <vector>

// The worker blocks in its read unless an answer is due within the next pass; then it
// sleeps until shortly before the due time, and in the pass after that watches until a
// little after it.
namespace
{
    using Micros = AnswerForecast::Micros;

    constexpr uint8_t identify = 1, erase = 2, program = 3;
    constexpr Micros lead = AnswerForecast::watchLeadUs;
    constexpr Micros tail = AnswerForecast::watchTailUs;
    constexpr Micros pass = AnswerForecast::passUs;

    /** Teaches one exchange: code sent at `at`, answered `delay` later. */
    void exchange (AnswerForecast& forecast, uint8_t code, Micros at, Micros delay)
    {
        forecast.requestSent (code, at, true);
        forecast.answered (at + delay);
    }

    struct WaitCase
    {
        const char* name;
        Micros learnt;      // the delay of the one answer before
        Micros sinceSent;   // when the worker asks, after the awaited request went out
        bool watch;
        Micros from, until; // relative to the request
    };

    void PrintTo (const WaitCase& c, std::ostream* os) { *os << c.name; }

    const WaitCase waitCases[] = {
        { "dueWithinThePassSleepsUntilTheWatch", 500, 0, true, 500 - lead, 500 - lead },
        { "atTheWatchWatchesUntilTheTail", 500, 500 - lead, true, 500 - lead, 500 + tail },
        { "dueSoonerThanTheLeadWatchesAtOnce", 100, 0, true, 0, 100 + tail },
        { "farAwayBlocks", 5000, 0, false, 0, 0 },
        { "aPassBeforeTheWatchBlocks", 5000, 5000 - lead - pass, false, 0, 0 },
        { "justInsideThePassSleepsUntilTheWatch", 5000, 5000 - lead - pass + 1, true, 5000 - lead, 5000 - lead },
        { "pastTheWatchedSpanBlocks", 500, 500 + tail, false, 0, 0 },
        { "insideTheWatchedSpanWatchesFromNow", 500, 600, true, 600, 500 + tail },
    };

    class ForecastWaits : public ::testing::TestWithParam<WaitCase>
    {};

    TEST_P (ForecastWaits, AsTheLearntDelaySays)
    {
        const auto& c = GetParam();
        constexpr Micros sent = 1'000'000;
        AnswerForecast forecast;
        exchange (forecast, program, 0, c.learnt);

        forecast.requestSent (program, sent, true);
        const auto wait = forecast.nextWait (sent + c.sinceSent);

        EXPECT_EQ (wait.watch, c.watch);

        if (c.watch)
        {
            EXPECT_EQ (wait.watchFrom, sent + c.from);
            EXPECT_EQ (wait.watchUntil, sent + c.until);
        }
    }

    INSTANTIATE_TEST_SUITE_P (AnswerForecast, ForecastWaits, ::testing::ValuesIn (waitCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (AnswerForecast, BlocksWhileNothingIsKnownOrAwaited)
    {
        AnswerForecast forecast;
        EXPECT_FALSE (forecast.nextWait (0).watch) << "nothing sent";

        forecast.requestSent (program, 0, true);
        EXPECT_FALSE (forecast.nextWait (0).watch) << "no answer of this code seen yet";

        forecast.answered (400);
        EXPECT_FALSE (forecast.nextWait (500).watch) << "answered: nothing awaited";

        forecast.requestSent (erase, 1000, true);
        EXPECT_FALSE (forecast.nextWait (1000).watch) << "the program answers say nothing of an erase";
    }

    TEST (AnswerForecast, EachCodeKeepsTheQuickestOfItsRecentAnswers)
    {
        AnswerForecast forecast;
        Micros at = 0;

        for (const auto delay : std::vector<Micros> { 900, 800, 700 })
            exchange (forecast, program, at += 10'000, delay);

        exchange (forecast, erase, at += 10'000, 2'000'000);
        exchange (forecast, identify, at += 10'000, 300);

        EXPECT_EQ (forecast.expectedDelay (program), 700);
        EXPECT_EQ (forecast.expectedDelay (erase), 2'000'000);
        EXPECT_EQ (forecast.expectedDelay (identify), 300);

        // The quick one is forgotten once as many slower answers have followed as are kept.
        for (int i = 0; i < AnswerForecast::remembered - 1; ++i)
            exchange (forecast, program, at += 10'000, 1000);

        EXPECT_EQ (forecast.expectedDelay (program), 700);

        exchange (forecast, program, at += 10'000, 1000);
        EXPECT_EQ (forecast.expectedDelay (program), 1000);
    }

    TEST (AnswerForecast, AnAnswerAfterARetryTeachesNothing)
    {
        AnswerForecast forecast;
        exchange (forecast, program, 0, 900);

        // The first attempt went unanswered; the answer that follows the retry may be the
        // first attempt's, arriving just after the retry went out.
        forecast.requestSent (program, 10'000, true);
        forecast.requestSent (program, 15'000, false);
        forecast.answered (15'010);

        EXPECT_EQ (forecast.expectedDelay (program), 900);
    }

    TEST (AnswerForecast, UnknownCodesAreNeitherLearntNorWatched)
    {
        AnswerForecast forecast;
        exchange (forecast, 0, 0, 500);
        exchange (forecast, 200, 1000, 500);

        EXPECT_EQ (forecast.expectedDelay (0), -1);
        EXPECT_EQ (forecast.expectedDelay (200), -1);

        forecast.requestSent (200, 2000, true);
        EXPECT_FALSE (forecast.nextWait (2000).watch);
    }
}
