// What the unit puts on the wire, and what it does with what it is given.

#include "SimTestSupport.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>

using namespace simtest;

namespace
{
    // Checks the test encoder against known bytes first, because the other tests build requests
    // with it and compare answers through the same CRC.
    TEST (TestEncoder, MatchesPublishedCheckValueAndFixedRequests)
    {
        EXPECT_EQ (crc16 ({ '1', '2', '3', '4', '5', '6', '7', '8', '9' }), 0x31C3);
        // Payload 01 has CRC 0x1021, sent low byte first as 21 10. The 01 and the 10 equal control
        // bytes, so each gets a 10 in front, giving 10 01 21 10 10 between SOH and EOT.
        EXPECT_EQ (requestFrame ({ 0x01 }), identifyFrame);
        EXPECT_EQ (requestFrame ({ 0x02 }), eraseFrame);
        EXPECT_EQ (requestFrame ({ 0x05 }), startFrame);
    }

    //==============================================================================
    struct AnswerCase
    {
        const char* name;
        // Comes back in the identify answer right after the code, in array order. Bytes that equal
        // SOH, EOT or DLE are escaped there: { 0x10, 0x04 } travels as 10 10 10 04.
        std::array<uint8_t, 2> model;
        std::array<uint8_t, 2> checksum;
        // Pads the input report behind the frame. Rows use both 0x00 and 0xFF, so padding with a
        // fixed value would fail some of them.
        uint8_t filler;
        Bytes request;   // as written, report ID first
        Bytes frame;     // the answer frame expected at the start of the input report
    };

    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a
    // raw byte dump of the struct.
    void PrintTo (const AnswerCase& c, std::ostream* os) { *os << c.name; }

    // Expected frames worked out with Python's binascii.crc_hqx.
    const AnswerCase answerCases[] = {
        { "identifyOstrel", { 4, 1 }, { 0, 0 }, 0x00, identifyFrame, { 0x01, 0x10, 0x01, 0x10, 0x04, 0x10, 0x01, 0xD5, 0xEB, 0x04 } },
        { "identifyTarvik", { 5, 1 }, { 0, 0 }, 0x00, identifyFrame, { 0x01, 0x10, 0x01, 0x05, 0x10, 0x01, 0xE4, 0xD8, 0x04 } },
        { "identifyEscapedPair", { 0x10, 0x04 }, { 0, 0 }, 0xFF, identifyFrame, { 0x01, 0x10, 0x01, 0x10, 0x10, 0x10, 0x04, 0xC7, 0x74, 0x04 } },
        { "erase", { 4, 1 }, { 0, 0 }, 0x00, eraseFrame, { 0x01, 0x02, 0x42, 0x20, 0x04 } },
        { "programNoRecords", { 4, 1 }, { 0, 0 }, 0x00, requestFrame ({ 0x03 }), { 0x01, 0x03, 0x63, 0x30, 0x04 } },
        { "readChecksum", { 4, 1 }, { 0x12, 0xFE }, 0xFF, requestFrame ({ 0x04 }), { 0x01, 0x10, 0x04, 0x12, 0xFE, 0x00, 0xB7, 0x04 } },
    };

    class AnswersOnTheWire : public SimulatedUnitTest,
                             public ::testing::WithParamInterface<AnswerCase>
    {};

    TEST_P (AnswersOnTheWire, FullReportWithFrameThenFiller)
    {
        const auto& c = GetParam();
        simunit::Config config;
        config.model = c.model;
        config.checksum = c.checksum;
        config.filler = c.filler;
        // The config must be complete before this call, since start() hands it to the unit and
        // then opens the device.
        start (config);

        ASSERT_EQ (write (c.request), static_cast<int> (c.request.size()));
        const auto report = readReport();

        auto expected = c.frame;
        // An input report carries no report ID, so the frame starts at byte 0. A 10-byte identify
        // answer is followed by 54 filler bytes.
        expected.resize (reportSize, c.filler);
        EXPECT_EQ (report, expected);
        EXPECT_TRUE (readReport().empty()) << "one report per answer";
        // readReport() turns a negative result into an empty buffer too, so only this check tells
        // "nothing waiting" from a failed read.
        EXPECT_EQ (readResult, 0);
    }

    // The row names become test name suffixes, so they must be unique and hold only letters,
    // digits and underscores.
    INSTANTIATE_TEST_SUITE_P (Simulator, AnswersOnTheWire, ::testing::ValuesIn (answerCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    class Reads : public SimulatedUnitTest
    {};

    TEST_F (Reads, ShortBufferGetsHeadOfReportAndReportIsConsumed)
    {
        start();
        ASSERT_GT (write (identifyFrame), 0);

        unsigned char buffer[4] = {};
        EXPECT_EQ (hid_read (device, buffer, sizeof (buffer)), 4);
        EXPECT_EQ (Bytes (buffer, buffer + 4), (Bytes { 0x01, 0x10, 0x01, 0x10 }));
        // The other 60 bytes of the report are gone: a second read finds nothing rather than
        // continuing where the first stopped.
        EXPECT_EQ (hid_read (device, buffer, sizeof (buffer)), 0);
    }

    TEST_F (Reads, BlockingReadWaitsForAnAnswerFromAnotherThread)
    {
        start();
        ASSERT_EQ (hid_set_nonblocking (device, 0), 0);

        // The read count is captured on this thread before hid_read is called. Taken inside the
        // new thread it could already include that read, and waitForARead would then wait its full
        // 20 seconds for another. If the wait does give up, the write still follows, so the
        // blocking read below has an answer to return with.
        std::thread writer ([this, reads = simunit::summary().readsBegun] {
            waitForARead (reads);
            write (eraseFrame);
        });

        Bytes buffer (readBufferSize);
        const auto result = hid_read (device, buffer.data(), buffer.size());
        // Join before the checks: the thread uses the fixture and its device, and destroying a
        // joinable std::thread terminates the program.
        writer.join();

        EXPECT_EQ (result, 64);
        EXPECT_EQ (decodeAnswer (buffer).payload, (Bytes { 0x02 }));
    }

    //==============================================================================
    struct RejectedWrite
    {
        const char* name;
        Bytes bytes;
        simunit::ViolationKind kind;
    };

    void PrintTo (const RejectedWrite& c, std::ostream* os) { *os << c.name; }

    Bytes withReportId (uint8_t id, Bytes frame)
    {
        // The frame is a copy, so the shared constant stays intact. It must not be empty, as byte
        // 0 is overwritten.
        frame[0] = id;
        return frame;
    }

    // The total includes the report ID: 66 means 65 bytes after it, one more than a report holds.
    // A total below the frame's size would cut the frame.
    Bytes padded (Bytes frame, size_t total)
    {
        frame.resize (total, 0x00);
        return frame;
    }

    // Each row carries a well-formed identify frame, so an answer would show it was taken.
    const RejectedWrite rejectedWrites[] = {
        { "reportIdOne", withReportId (0x01, identifyFrame), simunit::ViolationKind::reportId },
        { "reportIdFf", withReportId (0xFF, identifyFrame), simunit::ViolationKind::reportId },
        { "noBytes", {}, simunit::ViolationKind::reportId },
        { "sixtyFiveAfterId", padded (identifyFrame, 66), simunit::ViolationKind::reportLength },
        { "twoReportsWorth", padded (identifyFrame, 130), simunit::ViolationKind::reportLength },
    };

    class RejectsWrite : public SimulatedUnitTest,
                         public ::testing::WithParamInterface<RejectedWrite>
    {};

    TEST_P (RejectsWrite, FailsFlagsAndDoesNotAnswer)
    {
        start();
        const auto& c = GetParam();

        // Calls hid_write directly so that the empty row passes a definite null pointer; data() of
        // an empty vector may or may not be null.
        EXPECT_EQ (hid_write (device, c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size()), -1);
        EXPECT_TRUE (readReport().empty());

        const auto summary = simunit::summary();
        EXPECT_EQ (summary.violationsOf (c.kind), 1u);
        // Together with the line above, this shows that the write raised the expected violation
        // once and no other kind beside it.
        EXPECT_EQ (summary.totalViolations(), 1u);
        EXPECT_EQ (summary.requestsFor (simunit::Command::identify), 0u);
    }

    INSTANTIATE_TEST_SUITE_P (Simulator, RejectsWrite, ::testing::ValuesIn (rejectedWrites),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (Reads, SixtyFourBytesAfterReportIdAreAccepted)
    {
        start();
        // The longest write that is accepted, one byte below the rejected 66: report ID, 7 frame
        // bytes and 57 zeros.
        const auto full = padded (identifyFrame, 65);   // filler behind the EOT is ignored
        EXPECT_EQ (write (full), 65);
        EXPECT_EQ (decodeAnswer (readReport()).payload, (Bytes { 0x01, 0x04, 0x01 }));
        EXPECT_EQ (simunit::summary().totalViolations(), 0u);
    }

    //==============================================================================
    class FrameAssembly : public SimulatedUnitTest
    {};

    TEST_F (FrameAssembly, BadCrcAndShortFramesGetNoAnswerAndAreCounted)
    {
        start();

        auto spoiled = identifyFrame;
        spoiled[4] ^= 0x01;   // CRC low byte 0x21 -> 0x20
        EXPECT_EQ (write (spoiled), static_cast<int> (spoiled.size()));
        EXPECT_TRUE (readReport().empty());

        EXPECT_GT (write ({ 0x00, 0x01, 0x05, 0x04 }), 0);   // one body byte: no room for a CRC
        EXPECT_TRUE (readReport().empty());

        // The assembler is ready for the next frame straight away.
        EXPECT_EQ (exchange ({ 0x01 }), (Bytes { 0x01, 0x04, 0x01 }));

        const auto summary = simunit::summary();
        EXPECT_EQ (summary.badCrcFrames, 1u);
        EXPECT_EQ (summary.shortFrames, 1u);
        // Two identify frames were sent, but the one with the spoiled CRC counts only as a bad
        // frame, not as a request. Neither damaged frame counts as a violation.
        EXPECT_EQ (summary.requestsFor (simunit::Command::identify), 1u);
        EXPECT_EQ (summary.totalViolations(), 0u);
    }

    TEST_F (FrameAssembly, FrameSplitAcrossTwoWritesAtEveryPoint)
    {
        start();
        const auto frame = requestFrame ({ 0x01 });   // 00 01 10 01 21 10 10 04: escapes to cut through

        // Starts at 2 so that the first write holds at least the report ID and SOH, and ends with
        // only the EOT left for the second. At cut 3 the DLE and the 01 it escapes arrive in
        // separate writes, so the escape state has to survive between them; otherwise that 01
        // would restart the frame.
        for (size_t cut = 2; cut < frame.size(); ++cut)
        {
            const Bytes first (frame.begin(), frame.begin() + static_cast<std::ptrdiff_t> (cut));
            // Each write needs its own report ID, which is not part of the frame.
            Bytes second { 0x00 };
            second.insert (second.end(), frame.begin() + static_cast<std::ptrdiff_t> (cut), frame.end());

            EXPECT_GT (write (first), 0);
            EXPECT_TRUE (readReport().empty()) << "cut " << cut;
            EXPECT_GT (write (second), 0);
            EXPECT_EQ (decodeAnswer (readReport()).payload, (Bytes { 0x01, 0x04, 0x01 })) << "cut " << cut;
        }

        // One request per cut: the 8-byte frame is cut at 2 to 7, which makes six.
        EXPECT_EQ (simunit::summary().requestsFor (simunit::Command::identify), frame.size() - 2);
    }

    TEST_F (FrameAssembly, StrayBytesBeforeSohAndUnescapedSohRestart)
    {
        start();
        // Junk, then a frame that is restarted by a second SOH half way.
        EXPECT_GT (write ({ 0x00, 0x55, 0x66, 0x01, 0x02, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04 }), 0);
        // 55 and 66 precede any SOH and are skipped. The second unescaped 01 discards the 02
        // collected so far; had it stayed in the body, the CRC would not match and no answer would
        // come.
        EXPECT_EQ (decodeAnswer (readReport()).payload, (Bytes { 0x01, 0x04, 0x01 }));
        EXPECT_EQ (simunit::summary().requestsFor (simunit::Command::erase), 0u);
    }

    TEST_F (FrameAssembly, OverlongFrameIsDroppedAndFlagged)
    {
        start();
        EXPECT_GT (write ({ 0x00, 0x01 }), 0);

        // 0x33 is none of SOH, EOT and DLE, so each of these bytes counts as plain frame body.
        Bytes report (65, 0x33);   // report ID and 64 body bytes
        report[0] = 0x00;

        for (int i = 0; i < 17; ++i)   // 1088 body bytes
            EXPECT_EQ (write (report), 65);

        // The closing EOT arrives after the overflow and must not bring the dropped frame back as
        // a request.
        EXPECT_GT (write ({ 0x00, 0x99, 0x04 }), 0);
        EXPECT_TRUE (readReport().empty());

        const auto summary = simunit::summary();
        // Flagged once for the whole frame, however many more bytes follow the overflow.
        EXPECT_EQ (summary.violationsOf (simunit::ViolationKind::frameOverflow), 1u);
        EXPECT_EQ (summary.requests[0], 0u);
    }

    TEST_F (FrameAssembly, UnknownCommandIsCountedAndUnanswered)
    {
        start();
        // exchange() adds a valid CRC, so the frame itself is well formed and only the code 0x09
        // is unknown.
        EXPECT_TRUE (exchange ({ 0x09, 0x01 }).empty());
        // Slot 0 collects requests whose code matches no known command.
        EXPECT_EQ (simunit::summary().requests[0], 1u);
    }
}
