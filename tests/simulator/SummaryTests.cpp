// The summary a test reads, the environment the shared library is configured from,
// and the lock that lets a test look while the application's worker talks.

#include "SimTestSupport.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace simtest;
using simunit::Command;

namespace
{
    // A file that cannot be opened gives an empty string rather than an error, so a comparison
    // with the expected text is what fails. Binary mode keeps the line endings as written, which
    // lets the result be compared byte for byte with summaryText().
    std::string readFile (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    class Summaries : public SimulatedUnitTest
    {};

    // Pins the whole summary text, so a renamed key, a changed order or a new line breaks this
    // test. The session is an identify, an erase, three program requests and a start: six requests
    // but only five answers, because the start request gets none.
    TEST_F (Summaries, GoldenTextOfAShortRun)
    {
        start();
        exchange ({ 0x01 });
        exchange ({ 0x02 });
        // The linear address record supplies the upper 16 bits, so the data starts at 0x1D00FFFE.
        // Its four bytes end at 0x1D010001, which shows that an address carries over a 64 KiB
        // boundary instead of wrapping back to 0x1D000000.
        exchange (programPayload ({ linearAddress (0x1D00), dataRecord (0xFFFE, { 0xDE, 0xAD, 0xBE, 0xEF }) }));
        exchange (programPayload ({ endOfFile() }));
        // The last argument spoils the record checksum. The record is still counted under records
        // and type00, giving 4 and 2, but its two bytes reach neither the byte count nor the
        // flash. Its bytes sum to 255, where a good record sums to 0 modulo 256.
        exchange (programPayload ({ record (0x00, 0x0000, { 0x01, 0x02 }, true) }));
        // Sent with write rather than exchange because there is no answer to collect.
        write (startFrame);

        // Digest worked out independently in Python over (address LE32, byte) pairs.
        const std::string expected =
            "state=application\n"
            "model=4.1\n"
            "opens=1\n"
            "closes=0\n"
            "handles.peak=1\n"
            "requests.identify=1\n"
            "requests.erase=1\n"
            "requests.writeRecords=3\n"
            "requests.readChecksum=0\n"
            "requests.startApplication=1\n"
            "requests.unknown=0\n"
            "frames.badCrc=0\n"
            "frames.short=0\n"
            "answers.sent=5\n"
            "answers.dropped=0\n"
            "answers.corrupted=0\n"
            "answers.unsolicited=0\n"
            "erases=1\n"
            "records=4\n"
            "records.type00=2\n"
            "records.type01=1\n"
            "records.type02=0\n"
            "records.type04=1\n"
            "bytes=4\n"
            "flash.bytes=4\n"
            "flash.first=0x1d00fffe\n"
            "flash.last=0x1d010001\n"
            "flash.digest=0xff35b87416ddd71b\n"
            "io.failedReads=0\n"
            "io.failedWrites=0\n"
            "violations=1\n"
            "violations.reportId=0\n"
            "violations.reportLength=0\n"
            "violations.frameOverflow=0\n"
            "violations.recordMalformed=0\n"
            "violations.recordChecksum=1\n"
            "violations.recordType=0\n"
            "violations.writeBeforeErase=0\n"
            "violations.doubleWrite=0\n"
            "violations.recordsPerRequest=0\n"
            "violation=recordChecksum: program request 3, record 1: bytes sum to 255, not 0; not written\n";

        EXPECT_EQ (simunit::summaryText(), expected);
    }

    // An empty flash feeds nothing into the hash, so the digest must still be its starting value,
    // the 64-bit FNV offset basis.
    TEST_F (Summaries, DigestOfEmptyFlashIsTheOffsetBasis)
    {
        EXPECT_EQ (simunit::flashDigest ({}), 0xcbf29ce484222325ull);
        // Order of insertion does not matter; address and value both do.
        EXPECT_NE (simunit::flashDigest ({ { 1, 2 } }), simunit::flashDigest ({ { 2, 1 } }));
        // As little-endian address plus value these are 00 01 00 00 00 and 01 00 00 00 00: the
        // same bytes in a different order. A digest that merely summed its input would not tell
        // them apart.
        EXPECT_NE (simunit::flashDigest ({ { 0x100, 0 } }), simunit::flashDigest ({ { 0x1, 0 } }));
    }

    // Runs a session with one good request and one violation, then checks that hid_exit alone puts
    // the summary on disk and that parseSummary recovers the values from it.
    TEST_F (Summaries, HidExitWritesTheConfiguredFileAndParsesBack)
    {
        const auto path = ::testing::TempDir() + "simunit-summary-exit.txt";
        // Clears a leftover from an earlier run; otherwise an old file could be read as if this
        // run had written it.
        std::remove (path.c_str());

        simunit::Config config;
        config.summaryPath = path;
        config.model = { 5, 1 };
        start (config);
        exchange ({ 0x01 });
        write ({ 0x02, 0x01 });   // wrong report ID
        // Closing before hid_exit is what makes the closes count 1 in the file.
        closeDevice();
        hid_exit();

        const auto text = readFile (path);
        // The summary stays readable after hid_exit, and the file must match it exactly.
        EXPECT_EQ (text, simunit::summaryText());
        EXPECT_FALSE (std::ifstream (path + ".part").good()) << "written aside, then renamed";

        const auto values = simunit::parseSummary (text);
        EXPECT_EQ (values.at ("model"), "5.1");
        EXPECT_EQ (values.at ("requests.identify"), "1");
        EXPECT_EQ (values.at ("closes"), "1");
        EXPECT_EQ (values.at ("violations.reportId"), "1");
        EXPECT_EQ (values.at ("violation"), "reportId: write of 2 bytes with report ID 2");
        std::remove (path.c_str());
    }

    // Checks the timing log line by line: two answered requests, one unsolicited answer and one
    // start request must leave two preamble lines and three data lines.
    TEST_F (Summaries, HidExitWritesTheExchangeLog)
    {
        constexpr int64_t latencyUs = 2000;
        const auto path = ::testing::TempDir() + "simunit-timing-exit.txt";
        std::remove (path.c_str());

        simunit::Config config;
        config.timingPath = path;
        // A non-zero latency makes the ready times predictable, so they can be compared exactly
        // further down.
        config.answerLatencyUs = latencyUs;
        start (config);

        // Each answer is read before the next request goes out, which the later check that a
        // request follows the previous taken time depends on. ASSERT stops the test at once if a
        // step fails, as the log would then hold different lines.
        for (const auto& frame : { identifyFrame, eraseFrame })
        {
            ASSERT_GT (write (frame), 0);
            ASSERT_EQ (readReport (1000).size(), reportSize);
        }

        simunit::sendAnswer ({ 0x02 });   // nobody asked: no line of its own
        ASSERT_GT (write (startFrame), 0);
        closeDevice();
        hid_exit();

        std::istringstream lines (readFile (path));
        std::string header;
        std::getline (lines, header);
        EXPECT_EQ (header, "# code request_us ready_us taken_us caller_cpu_us unit_cpu_us issued_us floor_us");
        std::string clockLine;
        std::getline (lines, clockLine);
        // rfind with a start position of 0 can only match at the beginning, so this is a prefix
        // test that ignores the clock value after it.
        EXPECT_EQ (clockLine.rfind ("# origin_ns ", 0), 0u) << clockLine;
        EXPECT_NE (clockLine.find (" frame_us 0"), std::string::npos) << "a continuous link";

        // One data line, with the fields in the order of the header. The extraction loop below
        // relies on that order, so a new column must be added in both places.
        struct Line
        {
            int code;
            int64_t request, ready, taken, callerCpu, unitCpu, issued, floor;
        };

        std::vector<Line> logged;
        Line line {};

        // The line is stored only when all eight fields were read, so the loop ends at the end of
        // the text or at the first field that is not a number. Either way the size check below
        // notices a lost line.
        while (lines >> line.code >> line.request >> line.ready >> line.taken >> line.callerCpu >> line.unitCpu >> line.issued >> line.floor)
            logged.push_back (line);

        // Three lines for codes 1, 2 and 5. The unsolicited answer between the second and third
        // adds none.
        ASSERT_EQ (logged.size(), 3u);
        EXPECT_EQ (logged[0].code, 1);
        EXPECT_EQ (logged[1].code, 2);
        EXPECT_EQ (logged[2].code, 5);
        EXPECT_EQ (logged[0].request, 0) << "times count from the first request";

        // Stops at 2 because each pass also looks at line i + 1, and because the third line has no
        // answer whose times could be checked.
        for (size_t i = 0; i < 2; ++i)
        {
            // An exact match is possible because ready is the request time plus the configured
            // latency, not a measured moment: a request at 0 is ready at 2000. No command time is
            // added on this link.
            EXPECT_EQ (logged[i].ready - logged[i].request, latencyUs);
            // The remaining times come from a running host, so only their order is certain and the
            // checks are inequalities.
            EXPECT_GE (logged[i].taken, logged[i].ready);
            EXPECT_GE (logged[i + 1].request, logged[i].taken);
            EXPECT_GE (logged[i + 1].callerCpu, logged[i].callerCpu);
            EXPECT_GE (logged[i + 1].unitCpu, logged[i].unitCpu);
            EXPECT_LE (logged[i + 1].issued, logged[i + 1].request);
            // A host that takes no time writes each request the moment the answer before is readable.
            EXPECT_EQ (logged[i + 1].floor - logged[i].floor, latencyUs);
        }

        // -1 marks a time that does not exist, which keeps the column count the same on every
        // line.
        EXPECT_EQ (logged[2].ready, -1) << "the start request is never answered";
        EXPECT_EQ (logged[2].taken, -1);
        std::remove (path.c_str());
    }

    // Shows that the summary can be written in mid-session without hid_exit, and how a key that
    // occurs several times is parsed.
    TEST_F (Summaries, OnDemandWriteAndRepeatedKeys)
    {
        start();

        // No erase comes first, so each one-byte record raises a violation. The two go to
        // addresses 0 and 1, which keeps a double write out of the picture.
        for (int i = 0; i < 2; ++i)
            exchange (programPayload ({ dataRecord (static_cast<uint16_t> (i), { 0x00 }) }));

        const auto path = ::testing::TempDir() + "simunit-summary-now.txt";
        ASSERT_TRUE (simunit::writeSummary (path));

        const auto values = simunit::parseSummary (readFile (path));
        EXPECT_EQ (values.at ("violations.writeBeforeErase"), "2");
        // The text has one violation line per event. parseSummary joins the values of a repeated
        // key with a newline, in order, instead of keeping only the first or last.
        EXPECT_EQ (values.at ("violation"),
                   "writeBeforeErase: program request 1, record 1: 1 bytes at 0x00000000 before any erase\n"
                   "writeBeforeErase: program request 2, record 1: 1 bytes at 0x00000001 before any erase");
        std::remove (path.c_str());

        // The folder does not exist, so the write must report failure through its return value.
        EXPECT_FALSE (simunit::writeSummary (::testing::TempDir() + "no-such-folder/summary.txt"));
    }

    //==============================================================================
    struct EnvironmentCase
    {
        const char* name;
        std::map<std::string, std::string> variables;
        std::function<void (const simunit::Config&)> check;
        size_t errors;
    };

    // GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
    // place of a dump of its bytes.
    void PrintTo (const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

    // A rejected value adds one error and leaves the setting as if the variable were not set. For
    // example, a latency of 0.5 in the microsecond variable is refused, so the millisecond
    // variable's 3 applies and gives 3000. A model of 4.256 falls back to 4.1, since 256 does not
    // fit a byte.
    const EnvironmentCase environmentCases[] = {
        { "nothingSetGivesDefaults", {}, [] (const simunit::Config& c) {
             EXPECT_TRUE (c.unitPresent);
             EXPECT_EQ (c.arrivesAfterMs, 0) << "there from the first call";
             EXPECT_FALSE (c.openFails);
             EXPECT_EQ (c.model, (std::array<uint8_t, 2> { 4, 1 }));
             EXPECT_EQ (c.answerLatencyUs, 0);
             EXPECT_EQ (c.frameUs, 0) << "the continuous link unless asked";
             EXPECT_EQ (c.commandUs, simunit::defaultCommandUs);
             EXPECT_EQ (c.checksumNsPerByte, simunit::defaultChecksumNsPerByte);
             EXPECT_TRUE (c.summaryPath.empty());
             EXPECT_TRUE (c.timingPath.empty());
         },
          0 },
        { "modelByName", { { "QUELBRIN_SIM_MODEL", "Tarvik" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.model, (std::array<uint8_t, 2> { 5, 1 })); }, 0 },
        { "modelByNumbers", { { "QUELBRIN_SIM_MODEL", "0x10,4" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.model, (std::array<uint8_t, 2> { 16, 4 })); }, 0 },
        { "modelOutOfRange", { { "QUELBRIN_SIM_MODEL", "4.256" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.model, (std::array<uint8_t, 2> { 4, 1 })); }, 1 },
        { "checksumPair", { { "QUELBRIN_SIM_CHECKSUM", "18.254" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.checksum, (std::array<uint8_t, 2> { 18, 254 })); }, 0 },
        { "unitAndOpen", { { "QUELBRIN_SIM_NO_UNIT", "1" }, { "QUELBRIN_SIM_OPEN_FAILS", "yes" } }, [] (const simunit::Config& c) {
             EXPECT_FALSE (c.unitPresent);
             EXPECT_TRUE (c.openFails);
         },
          0 },
        { "badFlag", { { "QUELBRIN_SIM_OPEN_FAILS", "maybe" } }, [] (const simunit::Config& c) { EXPECT_FALSE (c.openFails); }, 1 },
        { "answerFaultLists", { { "QUELBRIN_SIM_DROP", "identify:4, erase:1" }, { "QUELBRIN_SIM_SILENT", "program,5" }, { "QUELBRIN_SIM_CORRUPT", "readChecksum:2" } }, [] (const simunit::Config& c) {
             // List items are separated by commas, and a space after the comma is accepted.
             EXPECT_EQ (c.faultsFor (Command::identify).dropFirst, 4);
             EXPECT_EQ (c.faultsFor (Command::erase).dropFirst, 1);
             // A command may be given by name or by number: "program" selects writeRecords and the
             // bare 5 selects startApplication.
             EXPECT_TRUE (c.faultsFor (Command::writeRecords).neverAnswer);
             EXPECT_TRUE (c.faultsFor (Command::startApplication).neverAnswer);
             EXPECT_FALSE (c.faultsFor (Command::identify).neverAnswer);
             EXPECT_EQ (c.faultsFor (Command::readChecksum).corruptAnswer, 2);
         },
          0 },
        { "unknownCommand", { { "QUELBRIN_SIM_DROP", "reboot:1" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.faultsFor (Command::identify).dropFirst, 0); }, 1 },
        { "timingAndShape", { { "QUELBRIN_SIM_LATENCY_MS", "250" }, { "QUELBRIN_SIM_SPLIT_AT", "3" }, { "QUELBRIN_SIM_UNPLUG_AFTER", "7" }, { "QUELBRIN_SIM_UNPLUG_AFTER_ANSWER", "checksum:1, identify:2" }, { "QUELBRIN_SIM_FILLER", "0xff" }, { "QUELBRIN_SIM_PATH", "sim-a" }, { "QUELBRIN_SIM_SUMMARY", "out/summary.txt" }, { "QUELBRIN_SIM_TIMING", "out/timing.txt" } }, [] (const simunit::Config& c) {
             // The Config holds microseconds, so 250 ms becomes 250000.
             EXPECT_EQ (c.answerLatencyUs, 250000);
             EXPECT_EQ (c.splitAnswerAt, 3);
             EXPECT_EQ (c.unplugAfterPrograms, 7);
             // "checksum" is taken as another name for readChecksum, the spelling used in an
             // earlier row.
             EXPECT_EQ (c.faultsFor (Command::readChecksum).unplugAfter, 1);
             EXPECT_EQ (c.faultsFor (Command::identify).unplugAfter, 2);
             EXPECT_EQ (c.filler, 0xFF);
             EXPECT_EQ (c.path, "sim-a");
             EXPECT_EQ (c.summaryPath, "out/summary.txt");
             EXPECT_EQ (c.timingPath, "out/timing.txt");
         },
          0 },
        { "latencyInMicroseconds", { { "QUELBRIN_SIM_LATENCY_US", "1500" }, { "QUELBRIN_SIM_ERASE_MS", "40" } }, [] (const simunit::Config& c) {
             EXPECT_EQ (c.answerLatencyUs, 1500);
             EXPECT_EQ (c.eraseUs, 40000);
         },
          0 },
        { "frameTimedLink", { { "QUELBRIN_SIM_FRAME_US", "High" }, { "QUELBRIN_SIM_UNIT_US", "program:350, identify:5" }, { "QUELBRIN_SIM_CRC_NS_PER_BYTE", "250" } }, [] (const simunit::Config& c) {
             // The name is matched whatever its case: "High" gives 125 microseconds, and "full" in
             // the next row gives 1000.
             EXPECT_EQ (c.frameUs, 125);
             EXPECT_EQ (c.commandUs[static_cast<size_t> (Command::writeRecords)], 350);
             EXPECT_EQ (c.commandUs[static_cast<size_t> (Command::identify)], 5);
             EXPECT_EQ (c.commandUs[static_cast<size_t> (Command::erase)], simunit::defaultCommandUs[static_cast<size_t> (Command::erase)]) << "the others keep theirs";
             EXPECT_EQ (c.checksumNsPerByte, 250);
         },
          0 },
        { "frameByNameOrMicroseconds", { { "QUELBRIN_SIM_FRAME_US", "full" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.frameUs, 1000); }, 0 },
        { "frameOfAnyLength", { { "QUELBRIN_SIM_FRAME_US", "250" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.frameUs, 250); }, 0 },
        { "rejectedFrameValues", { { "QUELBRIN_SIM_FRAME_US", "fast" }, { "QUELBRIN_SIM_UNIT_US", "identify:30,program:-1" }, { "QUELBRIN_SIM_CRC_NS_PER_BYTE", "0.4" } }, [] (const simunit::Config& c) {
             // "fast" is neither a known name nor a number, so the link stays continuous.
             EXPECT_EQ (c.frameUs, 0);
             // identify:30 would be valid alone, but program:-1 spoils the list and the 30 is not
             // applied either.
             EXPECT_EQ (c.commandUs, simunit::defaultCommandUs) << "a list with a bad item is taken as a whole or not at all";
             EXPECT_EQ (c.checksumNsPerByte, simunit::defaultChecksumNsPerByte);
         },
          3 },
        { "microsecondsWinOverMilliseconds", { { "QUELBRIN_SIM_LATENCY_US", "500" }, { "QUELBRIN_SIM_LATENCY_MS", "2" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.answerLatencyUs, 500); }, 0 },
        { "rejectedMicroseconds", { { "QUELBRIN_SIM_LATENCY_US", "0.5" }, { "QUELBRIN_SIM_LATENCY_MS", "3" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.answerLatencyUs, 3000); }, 1 },
        { "rejectedNumbers", { { "QUELBRIN_SIM_LATENCY_MS", "-5" }, { "QUELBRIN_SIM_FILLER", "0x10" }, { "QUELBRIN_SIM_SPLIT_AT", "65" }, { "QUELBRIN_SIM_UNPLUG_AFTER", "3x" }, { "QUELBRIN_SIM_PATH", "" } }, [] (const simunit::Config& c) {
             EXPECT_EQ (c.answerLatencyUs, 0);
             // 0x10 fits a byte but is refused as filler; it is the escape byte of the wire
             // frames.
             EXPECT_EQ (c.filler, 0x00);
             // 65 is one more than the 64 bytes of a report, so no such split point exists.
             EXPECT_EQ (c.splitAnswerAt, 0);
             // Trailing characters make a number invalid: "3x" is not read as 3.
             EXPECT_EQ (c.unplugAfterPrograms, 0);
             EXPECT_FALSE (c.path.empty());
         },
          5 },
        { "arrival", { { "QUELBRIN_SIM_ARRIVES_AFTER_MS", "4000" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.arrivesAfterMs, 4000); }, 0 },
        { "rejectedArrival", { { "QUELBRIN_SIM_ARRIVES_AFTER_MS", "-1" } }, [] (const simunit::Config& c) { EXPECT_EQ (c.arrivesAfterMs, 0); }, 1 },
        { "slowAndHostileUnit", { { "QUELBRIN_SIM_BUSY_MS", "erase:5500, identify:250" }, { "QUELBRIN_SIM_EXTRA_BYTES", "identify:-1,program:300" }, { "QUELBRIN_SIM_MODELS", "4.1; 5.1" }, { "QUELBRIN_SIM_NO_EOT", "on" }, { "QUELBRIN_SIM_READ_BYTES", "120" }, { "QUELBRIN_SIM_FLOOD", "2" }, { "QUELBRIN_SIM_WRITE_BLOCK_MS", "1000" }, { "QUELBRIN_SIM_READ_BLOCK_MS", "40" } }, [] (const simunit::Config& c) {
             EXPECT_EQ (c.faultsFor (Command::erase).busyMs, 5500);
             EXPECT_EQ (c.faultsFor (Command::identify).busyMs, 250);
             // Extra bytes may be negative, unlike the busy time, where -1 is rejected.
             EXPECT_EQ (c.faultsFor (Command::identify).extraBytes, -1);
             EXPECT_EQ (c.faultsFor (Command::writeRecords).extraBytes, 300);
             // Models are separated by semicolons because a comma can already separate the two
             // numbers of one model, as in "0x10,4".
             EXPECT_EQ (c.modelSequence, (std::vector<std::array<uint8_t, 2>> { { 4, 1 }, { 5, 1 } }));
             EXPECT_TRUE (c.answersWithoutEot);
             EXPECT_EQ (c.readBytes, 120);
             EXPECT_EQ (c.floodAnswers, 2);
             EXPECT_EQ (c.writeBlockMs, 1000);
             EXPECT_EQ (c.readBlockMs, 40);
         },
          0 },
        { "rejectedHostileValues", { { "QUELBRIN_SIM_BUSY_MS", "erase:-1" }, { "QUELBRIN_SIM_MODELS", "4.1;x" }, { "QUELBRIN_SIM_FLOOD", "-2" } }, [] (const simunit::Config& c) {
             EXPECT_EQ (c.faultsFor (Command::erase).busyMs, 0);
             // One unreadable entry discards the sequence, including the valid 4.1 before it.
             EXPECT_TRUE (c.modelSequence.empty());
             EXPECT_EQ (c.floodAnswers, 0);
         },
          3 },
    };

    class FromEnvironment : public ::testing::TestWithParam<EnvironmentCase>
    {};

    // The variables come from the row through a lookup function, so the process environment is
    // neither read nor changed and the rows cannot influence each other.
    TEST_P (FromEnvironment, ParsesOrReports)
    {
        const auto& c = GetParam();
        std::vector<std::string> errors;
        const auto config = simunit::configFromEnvironment ([&c] (const char* name) -> const char* {
            const auto found = c.variables.find (name);
            // A null pointer means the variable is not set, the same convention as getenv. The
            // returned text belongs to the row's map, which outlives the call.
            return found == c.variables.end() ? nullptr : found->second.c_str();
        },
                                                            errors);

        c.check (config);
        EXPECT_EQ (errors.size(), c.errors);
    }

    // The row name becomes part of the test name, so it must be unique and made of letters, digits
    // and underscores.
    INSTANTIATE_TEST_SUITE_P (Simulator, FromEnvironment, ::testing::ValuesIn (environmentCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST_F (Summaries, InspectingWhileAnotherThreadProgramsIsSafe)
    {
        constexpr int requests = 400;
        start();
        std::atomic<bool> done { false };

        std::thread worker ([&] {
            auto sendAndAwait = [&] (const Bytes& payload) {
                send (payload);
                Bytes buffer (readBufferSize);

                // 0 means that nothing arrived within the second, so it waits again. An answer
                // ends the loop, and so does an error, which is negative.
                while (hid_read_timeout (device, buffer.data(), buffer.size(), 1000) == 0)
                {}
            };

            // The erase must come first, or every program request below would count as a write
            // before erase.
            sendAndAwait ({ 0x02 });

            // Addresses advance by the record length, so the 400 records cover 0 to 1599 without
            // overlap. That keeps double writes out and lets the flash size be predicted.
            for (int i = 0; i < requests; ++i)
                sendAndAwait (programPayload ({ dataRecord (static_cast<uint16_t> (i * 4), { 1, 2, 3, 4 }) }));

            done = true;
        });

        unsigned seen = 0;

        // The checks are EXPECT on purpose of need: an ASSERT would return from the test with the
        // thread still joinable, and its destructor would then end the process.
        while (! done)
        {
            const auto now = simunit::summary().requestsFor (Command::writeRecords);
            // Requests are only ever added, so a smaller count than last time would mean an
            // inconsistent view.
            EXPECT_GE (now, seen);
            seen = now;
            EXPECT_LE (simunit::flash().size(), static_cast<size_t> (4 * requests));
            EXPECT_FALSE (simunit::summaryText().empty());
        }

        // Joining first ensures that the worker has stopped, so the totals below are final: 400
        // requests and 1600 bytes.
        worker.join();
        const auto summary = simunit::summary();
        EXPECT_EQ (summary.requestsFor (Command::writeRecords), static_cast<unsigned> (requests));
        EXPECT_EQ (summary.flashBytes, 4u * requests);
        EXPECT_EQ (summary.totalViolations(), 0u);
    }
}
