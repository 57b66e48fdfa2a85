// A slow unit and a hostile one: requests carried out one at a time, answers that never end,
// that carry too much or too little, reads longer than a report, floods of answers nobody
// asked for, an identity that changes, and I/O that blocks.

#include "SimTestSupport.h"

#include <chrono>
#include <functional>
#include <string>

using namespace simtest;
using simunit::Command;

namespace
{
    using Clock = std::chrono::steady_clock;

    // Truncates to whole milliseconds, so a wait of 299.9 ms reads as 299. The lower bounds in the
    // tests below therefore allow 5 ms of slack.
    int msSince (Clock::time_point start)
    {
        return (int) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
    }

    // Adds a waiting, multi-report read to the base fixture, whose exchange() takes a single
    // report that must be ready at once.
    class Hostile : public SimulatedUnitTest
    {
    protected:
        /** The next answer that arrives within the time, decoded; incomplete when none. */
        Decoded nextAnswer (int timeoutMs = 2000)
        {
            Bytes bytes;

            // An answer may span reports; a report with nothing in it ends the search.
            for (;;)
            {
                // Only the first read waits. Once bytes have arrived, the rest of the answer must
                // already be queued, because later reads use a time-out of 0.
                const auto report = readReport (bytes.empty() ? timeoutMs : 0);

                if (report.empty())
                    return decodeAnswer (bytes);

                bytes.insert (bytes.end(), report.begin(), report.end());
                // Decodes from the first byte again after each report, since decodeAnswer() keeps
                // no state between calls and an escape pair may straddle two reports.
                const auto decoded = decodeAnswer (bytes);

                // Whatever follows the EOT in this report is dropped with the local buffer, so the
                // next call has to find its answer at the start of a fresh report.
                if (decoded.complete)
                    return decoded;
            }
        }
    };

    // The unit works through the requests back to back: first erase from 0 to 300 ms, second to
    // 600 ms, identify to 650 ms. Except for the immediate empty read, the checks are lower bounds
    // measured from one start time, so a slow machine cannot fail them.
    TEST_F (Hostile, ABusyUnitCarriesRequestsOutInTurn)
    {
        // An erase that outlasts its time-out, retried: the retry waits for the first.
        constexpr int eraseMs = 300;
        simunit::Config config;
        config.faultsFor (Command::erase).busyMs = eraseMs;
        config.faultsFor (Command::identify).busyMs = 50;
        start (config);

        // Taken before the first write, because each later bound is cumulative from here.
        const auto sent = Clock::now();
        send ({ 0x02 });
        send ({ 0x02 });   // waits in the endpoint
        EXPECT_TRUE (readReport().empty()) << "nothing before the first erase is done";
        send ({ 0x01 });   // refused until the unit takes the second erase
        EXPECT_GE (msSince (sent), eraseMs - 5) << "the third write waited for the endpoint";

        EXPECT_EQ (nextAnswer().payload, Bytes { 0x02 });
        EXPECT_GE (msSince (sent), eraseMs - 5);
        EXPECT_EQ (nextAnswer().payload, Bytes { 0x02 });
        // 595 ms at the earliest: the second erase starts its own 300 ms only when the first is
        // done, although it was sent right behind it.
        EXPECT_GE (msSince (sent), 2 * eraseMs - 5);
        EXPECT_EQ (nextAnswer().payload, (Bytes { 0x01, 0x04, 0x01 }));
        EXPECT_GE (msSince (sent), 2 * eraseMs + 50 - 5);
        EXPECT_EQ (simunit::summary().erases, 2u) << "a retried erase is a second erase";
    }

    // Each identify request uses up one entry of modelSequence, giving 4.1 and then 5.1. Once the
    // sequence is spent, config.model answers from then on, hence 4.2 twice.
    TEST_F (Hostile, TheIdentityChangesFromOneAttemptToTheNext)
    {
        simunit::Config config;
        config.modelSequence = { { 4, 1 }, { 5, 1 } };
        config.model = { 4, 2 };
        start (config);

        EXPECT_EQ (exchange ({ 0x01 }), (Bytes { 0x01, 0x04, 0x01 }));
        EXPECT_EQ (exchange ({ 0x01 }), (Bytes { 0x01, 0x05, 0x01 }));
        EXPECT_EQ (exchange ({ 0x01 }), (Bytes { 0x01, 0x04, 0x02 }));
        EXPECT_EQ (exchange ({ 0x01 }), (Bytes { 0x01, 0x04, 0x02 }));
    }

    //==============================================================================
    struct MisshapenAnswer
    {
        // Also becomes the suffix of the test's name, so it must be unique in the table and made
        // of characters googletest accepts there.
        const char* name;
        // Applied to a default Config before start(), so a case states just its one deviation.
        std::function<void (simunit::Config&)> set;
        Bytes payload;    // what the identify answer decodes to, CRC checked; empty: it never completes
        size_t reports;   // input reports it takes
    };

    // Builds the expected payload for long answers; 0x5a is the byte the unit appends when
    // extraBytes is positive. The payload is taken by value, so the caller's copy stays as it was.
    Bytes withExtra (Bytes payload, size_t count)
    {
        payload.insert (payload.end(), count, 0x5a);
        return payload;
    }

    // Googletest finds this by argument-dependent lookup and prints the case's name in failure
    // messages instead of a dump of the struct's bytes.
    void PrintTo (const MisshapenAnswer& c, std::ostream* os) { *os << c.name; }

    class MisshapenAnswers : public Hostile,
                             public ::testing::WithParamInterface<MisshapenAnswer>
    {};

    // Drains the queue up to the first empty read before decoding, so that reports sent beyond the
    // end of the frame would be counted too. The reads do not wait: the whole answer has to be
    // queued when send() returns.
    TEST_P (MisshapenAnswers, ReachTheHostAsConfigured)
    {
        simunit::Config config;
        GetParam().set (config);
        start (config);
        send ({ 0x01 });

        Bytes bytes;
        size_t reports = 0;

        for (auto report = readReport(); ! report.empty(); report = readReport())
        {
            ++reports;
            // Holds for the last report as well, so a short answer still arrives padded to 64
            // bytes.
            EXPECT_EQ (report.size(), reportSize);
            bytes.insert (bytes.end(), report.begin(), report.end());
        }

        const auto decoded = decodeAnswer (bytes);
        EXPECT_EQ (reports, GetParam().reports);
        // An empty expected payload stands for "never completes". The decoder then leaves its
        // payload empty too, so the comparison below works for that case unchanged.
        EXPECT_EQ (decoded.complete && decoded.crcMatches, ! GetParam().payload.empty());
        EXPECT_EQ (decoded.payload, GetParam().payload);
    }

    // extraBytes counts from the normal three-byte payload, and the CRC is computed over the
    // altered one, so it still matches. A cut of 5 stops at the code byte. With 297 extra, the
    // payload is 300 bytes; SOH, EOT, CRC and escapes bring the frame to between 307 and 309, more
    // than four reports (256) and within five (320).
    const MisshapenAnswer misshapenAnswers[] = {
        { "twoExtraBytes", [] (auto& c) { c.faultsFor (Command::identify).extraBytes = 2; }, { 0x01, 0x04, 0x01, 0x5a, 0x5a }, 1 },
        { "oneByteMissing", [] (auto& c) { c.faultsFor (Command::identify).extraBytes = -1; }, { 0x01, 0x04 }, 1 },
        { "onlyTheCodeLeft", [] (auto& c) { c.faultsFor (Command::identify).extraBytes = -5; }, { 0x01 }, 1 },
        { "bodyOf300Bytes", [] (auto& c) { c.faultsFor (Command::identify).extraBytes = 297; }, withExtra ({ 0x01, 0x04, 0x01 }, 297), 5 },
        { "noEot", [] (auto& c) { c.answersWithoutEot = true; }, {}, 1 },
    };

    INSTANTIATE_TEST_SUITE_P (Simulator, MisshapenAnswers, ::testing::ValuesIn (misshapenAnswers),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (Hostile, ReadsLongerThanAReportCarryFillerBehindIt)
    {
        simunit::Config config;
        config.readBytes = 120;
        config.filler = 0x77;
        start (config);
        send ({ 0x01 });

        const auto read = readReport();
        // Asserted rather than expected, because back() and begin() + 64 below need a read of this
        // length.
        ASSERT_EQ (read.size(), 120u);
        EXPECT_EQ (decodeAnswer (read).payload, (Bytes { 0x01, 0x04, 0x01 }));
        EXPECT_EQ (read.back(), 0x77);
        // 120 bytes read less the 64 of the report leaves 56, so everything behind the report is
        // filler. Decoding is unaffected, as it stops at the EOT inside the report.
        EXPECT_EQ (std::count (read.begin() + 64, read.end(), 0x77), 56);
    }

    TEST_F (Hostile, AFloodFollowsEveryAnswerWithAnswersOfEveryCode)
    {
        const size_t codes = std::size (simunit::floodCodes);
        simunit::Config config;
        config.floodAnswers = 3;
        config.checksum = { 7, 9 };
        start (config);

        std::vector<Bytes> seen;

        // The flood goes on through floodCodes from one round to the next. With three answers a
        // round, as many rounds as there are codes walk the table exactly three times.
        for (size_t round = 0; round < codes; ++round)
        {
            send ({ 0x02 });

            for (int answer = 0; answer < 1 + config.floodAnswers; ++answer)
            {
                // No waiting: the erase answer and its whole flood must be queued by the time
                // send() returns.
                const auto decoded = nextAnswer (0);
                EXPECT_TRUE (decoded.crcMatches);
                seen.push_back (decoded.payload);
            }
        }

        // Each round: the erase answer, then the next three codes of the cycle.
        for (size_t i = 0; i < seen.size(); ++i)
        {
            // The 4 here and the 3 in the summary check follow from floodAnswers = 3 and have to
            // change with it.
            if (i % 4 == 0)
            {
                EXPECT_EQ (seen[i], Bytes { 0x02 });
                continue;
            }

            // Takes the erase answers out of the index: i / 4 counts those of earlier rounds, and
            // the 1 is this round's. So i = 1, 2, 3 give positions 0, 1, 2, and i = 5 gives 5 - 1
            // - 1 = 3.
            const auto code = simunit::floodCodes[(i - 1 - i / 4) % codes];
            ASSERT_FALSE (seen[i].empty());
            EXPECT_EQ (seen[i][0], code);

            if (code == 1)
            {
                EXPECT_EQ (seen[i], (Bytes { 0x01, 0x04, 0x01 }));
            }
            else if (code == 4)
            {
                EXPECT_EQ (seen[i], (Bytes { 0x04, 7, 9 }));
            }
        }

        EXPECT_EQ (simunit::summary().answersUnsolicited, 3 * codes);
        EXPECT_EQ (simunit::summary().requestsFor (Command::erase), codes) << "a flood is no request";
    }

    TEST_F (Hostile, WritesAndReadsBlockForTheSetTime)
    {
        constexpr int blockMs = 120;
        simunit::Config config;
        config.writeBlockMs = blockMs;
        start (config);

        auto began = Clock::now();
        // The result counts the leading report ID, so it equals the full frame size of 8.
        EXPECT_EQ (send ({ 0x01 }), (int) identifyFrame.size());
        EXPECT_GE (msSince (began), blockMs - 5);
        EXPECT_EQ (decodeAnswer (readReport()).payload, (Bytes { 0x01, 0x04, 0x01 }));

        // Changes the blocking times on the running unit without configure(), which would end the
        // open handle. From here writes return at once and reads take the delay.
        simunit::blockInputOutput (0, blockMs);
        began = Clock::now();
        EXPECT_EQ (send ({ 0x02 }), (int) eraseFrame.size());
        EXPECT_LT (msSince (began), blockMs) << "writes no longer block";
        EXPECT_EQ (decodeAnswer (readReport()).payload, Bytes { 0x02 });
        // The clock has run since before the write, which took less than blockMs; the read was
        // called with a time-out of 0 and still held the caller up.
        EXPECT_GE (msSince (began), blockMs - 5) << "the non-blocking read waited";
    }
}
