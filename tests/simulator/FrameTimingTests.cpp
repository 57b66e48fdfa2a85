// The frame-timed link: reports go out in OUT slots and come back at IN polls, one per frame
// each way, and the unit takes its time over each command. Times are checked on the unit's own
// clock (the exchange log) and only from below against this thread's, so a busy machine that
// makes a write late moves it to a later slot but never fails a test.

#include "SimTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

using namespace simtest;
using simunit::Command;

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr int generousMs = 5000;

    struct Entry
    {
        int code = 0;
        int64_t request = 0, ready = 0, taken = 0, callerCpu = 0, unitCpu = 0, issued = 0, floor = 0;
    };

    struct Log
    {
        Clock::time_point origin;   // the first request's slot on the steady clock
        int64_t frameUs = 0;
        std::vector<Entry> entries;

        /** When the entry's time (microseconds since the first request) falls on the steady clock. */
        Clock::time_point at (int64_t us) const { return origin + std::chrono::microseconds (us); }
    };

    Log parseLog (const std::string& text)
    {
        Log log;
        std::istringstream lines (text);
        std::string line;

        while (std::getline (lines, line))
        {
            std::istringstream fields (line);

            if (line.rfind ("# origin_ns", 0) == 0)
            {
                std::string name, frameName;
                int64_t originNs = 0;
                fields >> name >> name >> originNs >> frameName >> log.frameUs;
                log.origin = Clock::time_point (std::chrono::nanoseconds (originNs));
                continue;
            }

            if (line.empty() || line[0] == '#')
                continue;

            Entry e;
            fields >> e.code >> e.request >> e.ready >> e.taken >> e.callerCpu >> e.unitCpu >> e.issued >> e.floor;
            log.entries.push_back (e);
        }

        return log;
    }

    /** Two 16-byte data records fill one report; a third makes the frame take two. */
    Bytes programOf (int records)
    {
        std::vector<Bytes> list { linearAddress (0x1d00) };

        for (int i = 0; i < records - 1; ++i)
            list.push_back (dataRecord (static_cast<uint16_t> (0x20 * i), Bytes (16, static_cast<uint8_t> (0x30 + i))));

        return programPayload (list);
    }

    /** A read-CRC request for span bytes from the start of program flash. */
    Bytes checksumOver (uint32_t span)
    {
        return { 0x04, 0x00, 0x00, 0x00, 0x9d, static_cast<uint8_t> (span), static_cast<uint8_t> (span >> 8),
                 static_cast<uint8_t> (span >> 16), static_cast<uint8_t> (span >> 24) };
    }

    class FrameTiming : public SimulatedUnitTest
    {
    protected:
        void TearDown() override
        {
            SimulatedUnitTest::TearDown();
            std::remove (logPath.c_str());
        }

        void startFrameTimed (int64_t frameUs, simunit::Config config = {})
        {
            config.frameUs = frameUs;
            config.timingPath = logPath;
            start (config);
        }

        /** Writes a request in as many reports as it fills, as the application does, and
            notes when the last write returned. */
        void sendTimed (const Bytes& payload)
        {
            const auto frame = requestFrame (payload);

            for (size_t at = 1; at < frame.size(); at += reportSize)
            {
                Bytes report { 0x00 };
                report.insert (report.end(), frame.begin() + static_cast<std::ptrdiff_t> (at),
                               frame.begin() + static_cast<std::ptrdiff_t> (std::min (frame.size(), at + reportSize)));
                ASSERT_EQ (write (report), static_cast<int> (report.size()));
            }

            returned.push_back (Clock::now());
        }

        /** Reads the next report, waiting as long as it takes a busy machine. */
        Bytes awaitReport()
        {
            auto report = readReport (generousMs);
            EXPECT_EQ (report.size(), reportSize);
            return report;
        }

        Log log() const { return parseLog (simunit::exchangeLog()); }

        const std::string logPath = ::testing::TempDir() + "simunit-frames.txt";
        std::vector<Clock::time_point> returned;   // when each sendTimed's write came back
    };

    //==============================================================================
    struct LinkCase
    {
        const char* name;
        int64_t frameUs;
        std::vector<int64_t> floors;   // a host that takes no time: identify, erase, program of one report, of two
        int64_t programAnswerUs;       // from a one-report program request to its answer's poll
    };

    void PrintTo (const LinkCase& c, std::ostream* os) { *os << c.name; }

    // Full speed: every answer at the next frame's poll, each request in the frame after its
    // answer's, the two-report request a frame later still. High speed: the program request's
    // 200 us make its answer wait for the second poll.
    const LinkCase linkCases[] = {
        { "fullSpeed", 1000, { 0, 2000, 4000, 7000 }, 1000 },
        { "highSpeed", 125, { 0, 250, 500, 1000 }, 250 },
    };

    class Links : public FrameTiming, public ::testing::WithParamInterface<LinkCase>
    {};

    TEST_P (Links, ReportsTakeSlotsAndPollsOfTheirOwn)
    {
        const auto& c = GetParam();
        startFrameTimed (c.frameUs);

        for (const auto& payload : { Bytes { 0x01 }, Bytes { 0x02 }, programOf (3), programOf (4) })
        {
            sendTimed (payload);
            EXPECT_EQ (decodeAnswer (awaitReport()).payload.front(), payload.front());
        }

        ASSERT_GE (requestFrame (programOf (4)).size() - 1, reportSize + 1) << "the last request must take two reports";
        ASSERT_LE (requestFrame (programOf (3)).size() - 1, reportSize);

        const auto logged = log();
        ASSERT_EQ (logged.entries.size(), 4u);
        EXPECT_EQ (logged.frameUs, c.frameUs);

        for (size_t i = 0; i < logged.entries.size(); ++i)
        {
            const auto& e = logged.entries[i];
            SCOPED_TRACE (i);
            EXPECT_EQ (e.request % c.frameUs, 0) << "received in an OUT slot";
            EXPECT_EQ (e.ready % c.frameUs, 0) << "delivered at an IN poll";
            EXPECT_LT (e.issued, e.request) << "a slot strictly after the write was begun";
            EXPECT_GE (e.taken, e.ready);
            EXPECT_GE (returned[i], logged.at (e.request)) << "the write returns once its report has gone out";

            if (i > 0)
            {
                EXPECT_GE (e.issued, logged.entries[i - 1].taken);
            }
        }

        EXPECT_EQ (logged.entries[2].ready - logged.entries[2].request, c.programAnswerUs);
        // Two reports take two slots: the second goes in the frame after the first.
        EXPECT_GT (logged.entries[3].request - logged.entries[3].issued, c.frameUs);

        // A host that takes no time would have sent them at these times, however late this one was.
        for (size_t i = 0; i < logged.entries.size(); ++i)
        {
            EXPECT_EQ (logged.entries[i].floor, c.floors[i]) << i;
            EXPECT_GE (logged.entries[i].request, logged.entries[i].floor) << "no host is faster than one that takes no time";
        }
    }

    INSTANTIATE_TEST_SUITE_P (Simulator, Links, ::testing::ValuesIn (linkCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct CommandTimeCase
    {
        const char* name;
        int64_t frameUs;
        Bytes payload;
        int64_t identifyUs;   // < 0: the default
        int64_t answerAfterUs;   // from the request's slot to its answer's poll
    };

    void PrintTo (const CommandTimeCase& c, std::ostream* os) { *os << c.name; }

    const CommandTimeCase commandTimeCases[] = {
        { "identifyFullSpeed", 1000, { 0x01 }, -1, 1000 },
        { "identifyHighSpeed", 125, { 0x01 }, -1, 125 },
        { "slowIdentifyHighSpeed", 125, { 0x01 }, 300, 375 },
        { "programFullSpeed", 1000, programOf (3), -1, 1000 },
        // 20 us and 10000 bytes at 400 ns: 4020 us.
        { "checksumFullSpeed", 1000, checksumOver (10000), -1, 5000 },
        { "checksumHighSpeed", 125, checksumOver (10000), -1, 4125 },
    };

    class CommandTimes : public FrameTiming, public ::testing::WithParamInterface<CommandTimeCase>
    {};

    TEST_P (CommandTimes, TheAnswerComesAtThePollAfterTheUnitIsDone)
    {
        const auto& c = GetParam();
        simunit::Config config;

        if (c.identifyUs >= 0)
            config.commandUs[static_cast<size_t> (Command::identify)] = c.identifyUs;

        startFrameTimed (c.frameUs, config);
        sendTimed (c.payload);
        const auto report = awaitReport();
        EXPECT_EQ (decodeAnswer (report).payload.front(), c.payload.front());

        const auto logged = log();
        ASSERT_EQ (logged.entries.size(), 1u);
        EXPECT_EQ (logged.entries[0].ready - logged.entries[0].request, c.answerAfterUs);
    }

    INSTANTIATE_TEST_SUITE_P (Simulator, CommandTimes, ::testing::ValuesIn (commandTimeCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST_F (FrameTiming, WritesInARowTakeOneSlotEachAndWaitWhileTheUnitIsBusy)
    {
        // The erase keeps the unit 20 ms; the identify behind it waits in the endpoint, and the
        // write after that is refused until the unit takes it, then goes out in the next slot.
        constexpr int64_t frameUs = 1000;
        constexpr int64_t eraseDoneUs = 20000 + 20;
        simunit::Config config;
        config.eraseUs = 20000;
        startFrameTimed (frameUs, config);

        sendTimed ({ 0x02 });
        sendTimed ({ 0x01 });
        sendTimed ({ 0x01 });

        for (const auto code : { 0x02, 0x01, 0x01 })
            EXPECT_EQ (decodeAnswer (awaitReport()).payload.front(), code);

        const auto logged = log();
        ASSERT_EQ (logged.entries.size(), 3u);
        const auto& e = logged.entries;

        EXPECT_GE (e[1].request - e[0].request, frameUs) << "one report per slot";
        EXPECT_GE (e[2].request, eraseDoneUs) << "refused while the erase kept the endpoint full";
        EXPECT_EQ (e[0].ready, 21000) << "the erase's answer at the poll after it is done";
        EXPECT_GE (e[1].ready, e[0].ready + frameUs) << "the identify waited its turn: the next poll at best";
        EXPECT_GE (e[2].ready, e[1].ready + frameUs);

        for (const auto& entry : e)
        {
            EXPECT_EQ (entry.request % frameUs, 0);
            EXPECT_EQ (entry.ready % frameUs, 0);
        }

        EXPECT_GE (returned[2], logged.at (e[2].request));
    }

    TEST_F (FrameTiming, ASplitAnswerTakesTwoPolls)
    {
        constexpr int64_t frameUs = 1000;
        simunit::Config config;
        config.splitAnswerAt = 3;
        startFrameTimed (frameUs, config);

        sendTimed ({ 0x01 });
        const auto head = awaitReport();
        const auto tail = awaitReport();
        const auto tailReadAt = Clock::now();

        Bytes both (head);
        both.insert (both.end(), tail.begin(), tail.end());
        EXPECT_EQ (decodeAnswer (both).payload, (Bytes { 0x01, 0x04, 0x01 }));

        const auto logged = log();
        ASSERT_EQ (logged.entries.size(), 1u);
        EXPECT_GE (tailReadAt, logged.at (logged.entries[0].ready + frameUs)) << "the second report comes at the next poll";
    }

    TEST_F (FrameTiming, AHeldRequestIsAnsweredAtThePollAfterItsRelease)
    {
        constexpr int64_t frameUs = 1000;
        simunit::Config config;
        config.faultsFor (Command::identify).holdRequest = 1;
        startFrameTimed (frameUs, config);

        sendTimed ({ 0x01 });
        EXPECT_TRUE (readReport (0).empty()) << "held until released";
        const auto releasedAt = Clock::now();
        simunit::release();

        const auto report = awaitReport();
        EXPECT_EQ (decodeAnswer (report).payload, (Bytes { 0x01, 0x04, 0x01 }));
        const auto logged = log();
        ASSERT_EQ (logged.entries.size(), 1u);
        EXPECT_EQ (logged.entries[0].ready % frameUs, 0);
        EXPECT_GE (logged.at (logged.entries[0].ready), releasedAt);
        EXPECT_GE (logged.entries[0].taken, logged.entries[0].ready);
    }
}
