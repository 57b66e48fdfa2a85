// Each fault-injection knob, and the unit leaving update mode.

#include "SimTestSupport.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace simtest;
using simunit::Command;
using simunit::UnitState;

namespace
{
    // This is the decoded payload of the identify answer: the command code 0x01 echoed, then two
    // data bytes. On the wire the frame also carries the 0x10 escapes and two CRC bytes, which
    // decodeAnswer takes off.
    const Bytes ostrelAnswer { 0x01, 0x04, 0x01 };

    class Faults : public SimulatedUnitTest
    {};

    TEST_F (Faults, EnumerationListsOneUnitByItsIds)
    {
        simunit::Config config;
        // A path set here, rather than the default, shows that enumeration reports the configured
        // path.
        config.path = "sim/unit-7";
        simunit::configure (config);

        auto* list = hid_enumerate (0x04D8, 0xF045);
        ASSERT_NE (list, nullptr);
        EXPECT_EQ (list->vendor_id, 0x04D8);
        EXPECT_EQ (list->product_id, 0xF045);
        EXPECT_STREQ (list->path, "sim/unit-7");
        EXPECT_EQ (list->next, nullptr);
        hid_free_enumeration (list);

        list = hid_enumerate (0, 0);   // hidapi's "any"
        EXPECT_NE (list, nullptr);
        hid_free_enumeration (list);

        // One digit off in the product id, and on the next line one in the path, must already be
        // enough for no match.
        EXPECT_EQ (hid_enumerate (0x04D8, 0xF046), nullptr);
        EXPECT_EQ (hid_open_path ("sim/unit-8"), nullptr);

        // The device is opened by hand here instead of through start(), so non-blocking mode has
        // to be set by hand as well before exchange() uses the handle.
        device = hid_open (0x04D8, 0xF045, nullptr);
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (hid_set_nonblocking (device, 1), 0);
        EXPECT_EQ (exchange ({ 0x01 }), ostrelAnswer);
    }

    TEST_F (Faults, NoUnitListsNothingAndOpensNothing)
    {
        simunit::Config config;
        config.unitPresent = false;
        simunit::configure (config);

        EXPECT_EQ (hid_init(), 0);
        EXPECT_EQ (hid_enumerate (0x04D8, 0xF045), nullptr);
        // The path is the one the configuration names, so the open fails because the unit is
        // absent and not because the path is wrong.
        EXPECT_EQ (hid_open_path (config.path.c_str()), nullptr);
        EXPECT_EQ (hid_open (0x04D8, 0xF045, nullptr), nullptr);
        EXPECT_NE (std::wstring (hid_error (nullptr)), L"Success");
    }

    TEST_F (Faults, AUnitThatArrivesLaterIsNeitherListedNorOpenedBefore)
    {
        simunit::Config config;
        config.arrivesAfterMs = 400;
        simunit::configure (config);

        // The wait starts at the first call, not at configure().
        std::this_thread::sleep_for (std::chrono::milliseconds (config.arrivesAfterMs + 100));
        // The time is taken before the first hid call. The unit's own wait therefore starts no
        // earlier than this, and the lower bound checked below holds however slow the machine is.
        const auto firstCall = std::chrono::steady_clock::now();
        // 500 ms have passed since configure() and the wait is 400 ms, so a wait counted from
        // configure() would already be over and this would find the unit.
        EXPECT_EQ (hid_enumerate (0x04D8, 0xF045), nullptr);
        EXPECT_EQ (hid_open_path (config.path.c_str()), nullptr);
        EXPECT_EQ (hid_open (0x04D8, 0xF045, nullptr), nullptr);

        hid_device_info* list = nullptr;
        // The limit keeps a unit that never arrives from hanging the test. It is far above the 400
        // ms wait, so a busy machine does not reach it.
        const auto giveUp = firstCall + std::chrono::seconds (30);

        while ((list = hid_enumerate (0x04D8, 0xF045)) == nullptr && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        ASSERT_NE (list, nullptr) << "never arrived";

        EXPECT_GE (std::chrono::steady_clock::now() - firstCall, std::chrono::milliseconds (config.arrivesAfterMs));
        EXPECT_STREQ (list->path, config.path.c_str());
        hid_free_enumeration (list);

        device = hid_open_path (config.path.c_str());
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (hid_set_nonblocking (device, 1), 0);
        EXPECT_EQ (exchange ({ 0x01 }), ostrelAnswer);
        // The two opens that failed before the arrival are not counted.
        EXPECT_EQ (simunit::summary().opens, 1u);
    }

    TEST_F (Faults, OpenFailsAfterTheUnitIsListed)
    {
        simunit::Config config;
        config.openFails = true;
        simunit::configure (config);

        auto* list = hid_enumerate (0x04D8, 0xF045);
        ASSERT_NE (list, nullptr);
        // The path belongs to the list entry, so the open has to come before the list is freed.
        EXPECT_EQ (hid_open_path (list->path), nullptr);
        hid_free_enumeration (list);
        EXPECT_EQ (simunit::summary().opens, 0u);
    }

    TEST_F (Faults, LatencyHoldsTheAnswerBack)
    {
        constexpr int latencyMs = 300;
        simunit::Config config;
        config.answerLatencyUs = latencyMs * 1000;
        start (config);

        // The clock starts before the write, so the measured time includes the whole latency and
        // can be checked from below.
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_GT (write (identifyFrame), 0);
        // A time-out of 0 polls once. The result 0 means that nothing is there yet, whereas a lost
        // unit gives -1.
        EXPECT_TRUE (readReport (0).empty());
        EXPECT_EQ (readResult, 0);

        // Ten times the latency, 3000 ms, leaves room for a slow machine. Only the lower bound of
        // the wait is checked.
        const auto report = readReport (10 * latencyMs);
        const auto waited = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ (readResult, 64);
        EXPECT_EQ (decodeAnswer (report).payload, ostrelAnswer);
        EXPECT_GE (waited, std::chrono::milliseconds (latencyMs));
    }

    TEST_F (Faults, AnEraseTakesItsTimeOnTopOfTheLatency)
    {
        constexpr int eraseMs = 300;
        simunit::Config config;
        // The setting is in microseconds: 300 ms becomes 300000.
        config.eraseUs = eraseMs * 1000;
        start (config);

        // With no answer latency configured, the identify shows that the erase time is not charged
        // to other commands.
        EXPECT_EQ (exchange ({ 0x01 }), ostrelAnswer) << "other requests are answered at once";

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_GT (write (eraseFrame), 0);
        EXPECT_TRUE (readReport (0).empty());

        const auto report = readReport (10 * eraseMs);
        EXPECT_EQ (decodeAnswer (report).payload, (Bytes { 0x02 }));
        EXPECT_GE (std::chrono::steady_clock::now() - sent, std::chrono::milliseconds (eraseMs));
    }

    TEST_F (Faults, TimedReadReturnsZeroWhenNothingComes)
    {
        start();
        EXPECT_TRUE (readReport (20).empty());
        EXPECT_EQ (readResult, 0);
    }

    // A timed read is the host's wait: it must end when the answer is there, not at its
    // time-out. The time-outs here are far longer than any machine's hiccup.
    TEST_F (Faults, TimedReadEndsWhenTheAnswerBecomesReadable)
    {
        constexpr int longTimeoutMs = 20000;
        simunit::Config config;
        config.answerLatencyUs = 1500;   // below a millisecond's resolution, as a fast link answers
        start (config);

        ASSERT_GT (write (identifyFrame), 0);
        // The clock starts after the write here, because the check is an upper bound on the read
        // alone: it must end within 10 s, half of its time-out.
        const auto sent = std::chrono::steady_clock::now();
        const auto report = readReport (longTimeoutMs);
        const auto waited = std::chrono::steady_clock::now() - sent;

        EXPECT_EQ (readResult, 64);
        EXPECT_EQ (decodeAnswer (report).payload, ostrelAnswer);
        EXPECT_LT (waited, std::chrono::milliseconds (longTimeoutMs / 2));
    }

    TEST_F (Faults, TimedReadWakesForAnAnswerThatArrivesWhileItWaits)
    {
        constexpr int longTimeoutMs = 20000;
        start();

        // The answer arrives from another thread while the read is already blocked.
        std::thread unit ([reads = simunit::summary().readsBegun] {
            // The count was captured on the test's thread before readReport is called, so it
            // cannot include that read. A count taken inside this thread might already include it.
            waitForARead (reads);
            simunit::sendAnswer ({ 0x02 });
        });

        const auto started = std::chrono::steady_clock::now();
        const auto report = readReport (longTimeoutMs);
        const auto waited = std::chrono::steady_clock::now() - started;
        // The join comes before the checks and must happen on every path, since destroying a
        // std::thread that is still joinable ends the program.
        unit.join();

        EXPECT_EQ (readResult, 64);
        EXPECT_EQ (decodeAnswer (report).payload, (Bytes { 0x02 }));
        EXPECT_LT (waited, std::chrono::milliseconds (longTimeoutMs / 2));
    }

    TEST_F (Faults, DropFirstAnswersToOneCommand)
    {
        simunit::Config config;
        // The drops are counted per command. The first two identifies go unanswered, and the erase
        // sent between them and the third neither loses its answer nor uses up a drop.
        config.faultsFor (Command::identify).dropFirst = 2;
        start (config);

        EXPECT_TRUE (exchange ({ 0x01 }).empty());
        EXPECT_TRUE (exchange ({ 0x01 }).empty());
        EXPECT_EQ (exchange ({ 0x02 }), (Bytes { 0x02 })) << "other commands are answered";
        EXPECT_EQ (exchange ({ 0x01 }), ostrelAnswer);
        EXPECT_EQ (exchange ({ 0x01 }), ostrelAnswer);

        const auto summary = simunit::summary();
        // Four identifies and one erase make five requests; two answers are dropped, which leaves
        // three sent.
        EXPECT_EQ (summary.requestsFor (Command::identify), 4u);
        EXPECT_EQ (summary.answersDropped, 2u);
        EXPECT_EQ (summary.answersSent, 3u);
    }

    TEST_F (Faults, NeverAnswerStillCarriesTheRequestOut)
    {
        simunit::Config config;
        config.faultsFor (Command::erase).neverAnswer = true;
        start (config);

        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE (exchange ({ 0x02 }).empty());

        // Programming straight after the unanswered erases shows their effect on the unit: the
        // request is answered, and no violation is counted below.
        EXPECT_EQ (exchange (programPayload ({ dataRecord (0, { 0x01 }) })), (Bytes { 0x03 }));

        const auto summary = simunit::summary();
        EXPECT_EQ (summary.erases, 3u);
        EXPECT_EQ (summary.answersDropped, 3u);
        EXPECT_EQ (summary.totalViolations(), 0u) << "the unanswered erases did erase";
    }

    TEST_F (Faults, CorruptCrcOnTheKthAnswerOnly)
    {
        simunit::Config config;
        config.faultsFor (Command::identify).corruptAnswer = 2;
        start (config);

        for (int k = 1; k <= 3; ++k)
        {
            ASSERT_GT (write (identifyFrame), 0);
            const auto answer = decodeAnswer (readReport());
            EXPECT_TRUE (answer.complete) << "answer " << k << " still frames cleanly";
            // The payload is intact in the second answer too. The fault shows in the CRC
            // comparison alone, so a host that skips that check would accept the answer.
            EXPECT_EQ (answer.payload, ostrelAnswer);
            EXPECT_EQ (answer.crcMatches, k != 2) << "answer " << k;
        }

        EXPECT_EQ (simunit::summary().answersCorrupted, 1u);
    }

    //==============================================================================
    struct SplitCase
    {
        const char* name;
        // This is the cut the configuration asks for; head is the cut expected in the result. They
        // differ when the request goes past the frame: asked for 40, the 10-byte answer is cut at
        // 9, so its last byte still travels in the second report.
        int splitAt;
        size_t head;   // frame bytes in the first report
    };

    void PrintTo (const SplitCase& c, std::ostream* os) { *os << c.name; }

    // The Ostrel identify answer: 01 10 01 10 04 10 01 D5 EB 04 (10 bytes).
    const SplitCase splitCases[] = {
        { "onlySoh", 1, 1 },
        { "afterDle", 2, 2 },
        { "middle", 5, 5 },
        { "beforeEot", 9, 9 },
        { "beyondFrameKeepsEotForSecond", 40, 9 },
    };

    class SplitAnswers : public SimulatedUnitTest,
                         public ::testing::WithParamInterface<SplitCase>
    {};

    TEST_P (SplitAnswers, FrameSpreadOverTwoFullReports)
    {
        const auto& c = GetParam();
        simunit::Config config;
        config.splitAnswerAt = c.splitAt;
        // The value 0xFF does not occur in the frame, so padding and frame bytes cannot be
        // confused in the comparisons below.
        config.filler = 0xFF;
        start (config);

        ASSERT_GT (write (identifyFrame), 0);
        const auto first = readReport();
        const auto second = readReport();
        // The frame takes exactly two reports, with nothing queued behind them.
        EXPECT_TRUE (readReport().empty());

        const Bytes frame { 0x01, 0x10, 0x01, 0x10, 0x04, 0x10, 0x01, 0xD5, 0xEB, 0x04 };
        const auto cut = frame.begin() + static_cast<std::ptrdiff_t> (c.head);

        // The first report is padded in front and the second behind, so the frame is unbroken once
        // the two are joined. With a cut at 5, the first report is 59 filler bytes and then 01 10
        // 01 10 04, and the second is 10 01 D5 EB 04 and then 59 filler bytes.
        Bytes expectedFirst (reportSize - c.head, 0xFF);
        expectedFirst.insert (expectedFirst.end(), frame.begin(), cut);
        Bytes expectedSecond (cut, frame.end());
        expectedSecond.resize (reportSize, 0xFF);

        EXPECT_EQ (first, expectedFirst);
        EXPECT_EQ (second, expectedSecond);

        auto joined = first;
        joined.insert (joined.end(), second.begin(), second.end());
        // Decoding has to skip the filler on both sides and join the parts, even where the cut
        // separates an escape byte 0x10 from the byte it protects, as a cut at 2 does.
        EXPECT_EQ (decodeAnswer (joined).payload, ostrelAnswer);
    }

    // The case name becomes part of the test name, so it must be unique and made of letters and
    // digits.
    INSTANTIATE_TEST_SUITE_P (Simulator, SplitAnswers, ::testing::ValuesIn (splitCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST_F (Faults, UnplugAfterKProgramRequests)
    {
        simunit::Config config;
        config.unplugAfterPrograms = 2;
        start (config);

        exchange ({ 0x02 });
        EXPECT_EQ (exchange (programPayload ({ dataRecord (0, { 0x01 }) })), (Bytes { 0x03 }));

        // The request is framed and written by hand because the result of the write matters: the
        // write succeeds, and the loss first shows in the read that follows.
        const auto second = requestFrame (programPayload ({ dataRecord (1, { 0x02 }) }));
        EXPECT_EQ (write (second), static_cast<int> (second.size())) << "the second request still reaches the unit";
        EXPECT_TRUE (readReport().empty());
        EXPECT_EQ (readResult, -1);
        EXPECT_EQ (write (requestFrame (programPayload ({ dataRecord (2, { 0x03 }) }))), -1);
        EXPECT_EQ (hid_enumerate (0x04D8, 0xF045), nullptr);

        auto summary = simunit::summary();
        EXPECT_EQ (summary.state, UnitState::unplugged);
        // The third request failed in the write and is not counted. The second is counted and its
        // byte is in flash, although its answer never came.
        EXPECT_EQ (summary.requestsFor (Command::writeRecords), 2u);
        EXPECT_EQ (summary.failedReads, 1u);
        EXPECT_EQ (summary.failedWrites, 1u);
        EXPECT_EQ (simunit::flash(), (std::map<uint32_t, uint8_t> { { 0, 0x01 }, { 1, 0x02 } }));

        // Plugged back in: listed again, flash kept, the old handle stays dead.
        simunit::reconnect();
        // The returned report is of no interest; the call is made for readResult, which shows that
        // reconnecting does not revive the old handle.
        readReport();
        EXPECT_EQ (readResult, -1);
        closeDevice();
        openDevice();
        EXPECT_EQ (exchange ({ 0x01 }), ostrelAnswer);
        EXPECT_EQ (simunit::flash().size(), 2u);
    }

    TEST_F (Faults, UnplugAfterTheKthAnswerFailsTheNextWriteAndStartsNothing)
    {
        simunit::Config config;
        // In contrast to unplugAfterPrograms, the last request here is still answered, and the
        // unit goes away after that.
        config.faultsFor (Command::readChecksum).unplugAfter = 2;
        start (config);
        exchange ({ 0x02 });

        // The command code 0x04 is followed by the address and the length, both little-endian: 00
        // 00 00 9d is 0x9D000000 and 01 00 00 00 is 1. The answer's three bytes are the code and a
        // two-byte checksum.
        const Bytes checksumOfOneByte { 0x04, 0x00, 0x00, 0x00, 0x9d, 0x01, 0x00, 0x00, 0x00 };   // KSEG0 0x9D000000, 1 byte
        EXPECT_EQ (exchange (checksumOfOneByte).size(), 3u);
        EXPECT_EQ (exchange (checksumOfOneByte).size(), 3u) << "the k-th request is still answered";

        EXPECT_EQ (write (startFrame), -1) << "the report after that answer never reaches the unit";
        EXPECT_EQ (hid_enumerate (0x04D8, 0xF045), nullptr);

        const auto summary = simunit::summary();
        EXPECT_EQ (summary.state, UnitState::unplugged);
        EXPECT_EQ (summary.requestsFor (Command::readChecksum), 2u);
        // A count of 0 shows that the failed write did not start the application on its way out.
        EXPECT_EQ (summary.requestsFor (Command::startApplication), 0u);
        EXPECT_EQ (summary.failedWrites, 1u);
    }

    TEST_F (Faults, UnplugOnDemandWakesABlockedRead)
    {
        start();
        // Blocking mode makes hid_read wait without a time-out, so the unplug is what has to end
        // it. If it did not, the test would hang instead of failing.
        ASSERT_EQ (hid_set_nonblocking (device, 0), 0);

        std::thread puller ([reads = simunit::summary().readsBegun] {
            waitForARead (reads);
            simunit::unplug();
        });

        Bytes buffer (readBufferSize);
        EXPECT_EQ (hid_read (device, buffer.data(), buffer.size()), -1);
        puller.join();
    }

    TEST_F (Faults, StartApplicationGetsNoAnswerAndEndsUpdateMode)
    {
        start();
        exchange ({ 0x02 });

        EXPECT_EQ (write (startFrame), static_cast<int> (startFrame.size()));
        EXPECT_TRUE (readReport().empty());
        // The result is -1 and not 0: the device is gone, which is different from an answer that
        // is merely late.
        EXPECT_EQ (readResult, -1);
        EXPECT_EQ (write (identifyFrame), -1);
        EXPECT_EQ (hid_enumerate (0x04D8, 0xF045), nullptr) << "the bootloader has left the bus";
        EXPECT_NE (std::wstring (hid_error (device)), L"Success");

        const auto summary = simunit::summary();
        EXPECT_EQ (summary.state, UnitState::application);
        EXPECT_EQ (summary.requestsFor (Command::startApplication), 1u);
        EXPECT_EQ (summary.requestsFor (Command::identify), 0u);
        // The one answer is the erase's. The start request got none, and the identify after it
        // never reached the unit.
        EXPECT_EQ (summary.answersSent, 1u);
    }

    TEST_F (Faults, AnswersQueuedBeforeStartApplicationAreGone)
    {
        start();
        // The identify's answer is deliberately left unread. Starting the application discards it,
        // so the read below fails instead of returning it.
        ASSERT_GT (write (identifyFrame), 0);
        ASSERT_GT (write (startFrame), 0);
        EXPECT_TRUE (readReport().empty());
        EXPECT_EQ (readResult, -1);
    }
}
