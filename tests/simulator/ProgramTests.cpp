// Erase and program: the flash model, record parsing and the violations it flags.

#include "SimTestSupport.h"

#include <optional>
#include <string>

using namespace simtest;
using simunit::Command;
using simunit::ViolationKind;

namespace
{
    using Flash = std::map<uint32_t, uint8_t>;

    // Builds the exact map the unit should hold. Comparing whole maps also catches bytes written
    // at addresses nobody asked for.
    Flash bytesAt (uint32_t address, const Bytes& data)
    {
        Flash flash;

        for (size_t i = 0; i < data.size(); ++i)
            flash[static_cast<uint32_t> (address + i)] = data[i];

        return flash;
    }

    class Programming : public SimulatedUnitTest
    {};

    // The upper address set in the first request still applies in the second. There 0x1D00FFFE
    // plus four bytes ends at 0x1D010001; wrapping inside the 64 KB block would put the last two
    // bytes at 0x1D000000, on top of the first record's data.
    TEST_F (Programming, EraseThenProgramWritesLinearAddressesWithoutWrap)
    {
        start();
        const std::vector<Bytes> first { linearAddress (0x1D00), dataRecord (0x0000, { 0x11, 0x22, 0x33 }) };
        const std::vector<Bytes> second { dataRecord (0xFFFE, { 0xDE, 0xAD, 0xBE, 0xEF }), endOfFile() };

        // Has to come first: programming a unit that was not erased is flagged as
        // writeBeforeErase, and the test ends by expecting no violations.
        EXPECT_EQ (exchange ({ 0x02 }), (Bytes { 0x02 }));
        EXPECT_EQ (exchange (programPayload (first)), (Bytes { 0x03 }));
        EXPECT_EQ (exchange (programPayload (second)), (Bytes { 0x03 }));

        auto expected = bytesAt (0x1D000000, { 0x11, 0x22, 0x33 });
        expected.merge (bytesAt (0x1D00FFFE, { 0xDE, 0xAD, 0xBE, 0xEF }));   // runs on into 0x1D010000
        EXPECT_EQ (simunit::flash(), expected);
        // Every record is kept in order of arrival across both requests, including the address and
        // end-of-file records that write no data.
        EXPECT_EQ (simunit::records(), (std::vector<Bytes> { first[0], first[1], second[0], second[1] }));

        const auto summary = simunit::summary();
        EXPECT_EQ (summary.requestsFor (Command::erase), 1u);
        EXPECT_EQ (summary.requestsFor (Command::writeRecords), 2u);
        EXPECT_EQ (summary.erases, 1u);
        EXPECT_EQ (summary.records, 4u);
        EXPECT_EQ (summary.recordsByType.at (0x00), 2u);
        EXPECT_EQ (summary.recordsByType.at (0x01), 1u);
        EXPECT_EQ (summary.recordsByType.at (0x04), 1u);
        EXPECT_EQ (summary.bytesWritten, 7u);
        // Equal to bytesWritten (3 + 4) only because no address was written twice.
        EXPECT_EQ (summary.flashBytes, 7u);
        EXPECT_EQ (summary.flashFirst, 0x1D000000u);
        EXPECT_EQ (summary.flashLast, 0x1D010001u);
        EXPECT_EQ (summary.flashDigest, simunit::flashDigest (expected));
        // One for the erase and one for each program request, however many records a request
        // carries.
        EXPECT_EQ (summary.answersSent, 3u);
        EXPECT_EQ (summary.totalViolations(), 0u);
    }

    TEST_F (Programming, EraseClearsFlashAndRecordsSoRewritingIsClean)
    {
        start();
        // Sent twice unchanged. Without the second erase, the repeat would hit the same two
        // addresses and count as a double write.
        const auto request = programPayload ({ linearAddress (0x1D00), dataRecord (0x0010, { 0x01, 0x02 }) });

        exchange ({ 0x02 });
        exchange (request);
        EXPECT_EQ (simunit::flash().size(), 2u);

        exchange ({ 0x02 });
        EXPECT_TRUE (simunit::flash().empty());
        EXPECT_TRUE (simunit::records().empty());

        exchange (request);
        EXPECT_EQ (simunit::flash(), bytesAt (0x1D000010, { 0x01, 0x02 }));

        const auto summary = simunit::summary();
        EXPECT_EQ (summary.erases, 2u);
        // Two bytes from each pass: an erase empties the flash and the record list, but the
        // summary's counters run on.
        EXPECT_EQ (summary.bytesWritten, 4u);
        EXPECT_EQ (summary.totalViolations(), 0u);
    }

    //==============================================================================
    struct ProgramCase
    {
        const char* name;
        // When false, the first program request reaches a unit that has not been erased since
        // configure().
        bool eraseFirst;
        std::vector<Bytes> payloads;            // program requests, code included
        std::optional<ViolationKind> flagged;   // exactly one violation of this kind, or none
        Flash flash;                            // what the unit holds afterwards
    };

    void PrintTo (const ProgramCase& c, std::ostream* os) { *os << c.name; }

    // The bytes 02 00 00 00 01 02 add up to 5, so the right checksum is 0xFB; flipping its lowest
    // bit sends 0xFA.
    Bytes spoiledChecksum() { return record (0x00, 0x0000, { 0x01, 0x02 }, true); }

    // A rejected record does not stop the ones after it: behind the bad checksum, 0x05 still lands
    // at 8. The overrunning record announces four data bytes and brings two. A segment of 0x1000
    // is shifted by 4 bits, so offset 0x10 becomes 0x10010. A linear address of 2 is shifted by 16
    // and replaces the segment instead of adding to it, which gives 0x20001 and not 0x30001.
    const ProgramCase programCases[] = {
        // Flash programming only clears bits: 0x02 written over by 0x03 stays 0x02.
        { "doubleWrite", true, { programPayload ({ dataRecord (0x0000, { 0x01, 0x02 }) }), programPayload ({ dataRecord (0x0001, { 0x03 }) }) }, ViolationKind::doubleWrite, bytesAt (0, { 0x01, 0x02 }) },
        { "doubleWriteInOneRequest", true, { programPayload ({ dataRecord (0x0100, { 0x01 }), dataRecord (0x0100, { 0x01 }) }) }, ViolationKind::doubleWrite, bytesAt (0x100, { 0x01 }) },
        { "writeBeforeErase", false, { programPayload ({ dataRecord (0x0000, { 0x01 }) }) }, ViolationKind::writeBeforeErase, bytesAt (0, { 0x01 }) },
        { "badRecordChecksumNotWritten", true, { programPayload ({ spoiledChecksum(), dataRecord (0x0008, { 0x05 }) }) }, ViolationKind::recordChecksum, bytesAt (8, { 0x05 }) },
        { "recordOverrunsPayload", true, { Bytes { 0x03, 0x04, 0x00, 0x00, 0x00, 0xAA, 0xBB } }, ViolationKind::recordMalformed, {} },
        { "strayBytesAfterRecords", true, { programPayload ({ dataRecord (0x0000, { 0x01 }), Bytes { 0x00, 0x00 } }) }, ViolationKind::recordMalformed, bytesAt (0, { 0x01 }) },
        { "addressRecordOfWrongLength", true, { programPayload ({ record (0x04, 0, { 0x1D }) }) }, ViolationKind::recordMalformed, {} },
        { "startLinearAddressTypeNotTaken", true, { programPayload ({ record (0x05, 0, { 0x9D, 0x00, 0x00, 0x00 }) }) }, ViolationKind::recordType, {} },
        { "startSegmentAddressTypeNotTaken", true, { programPayload ({ record (0x03, 0, { 0x00, 0x00, 0x00, 0x00 }) }) }, ViolationKind::recordType, {} },
        { "extendedSegmentAddressTaken", true, { programPayload ({ record (0x02, 0, { 0x10, 0x00 }), dataRecord (0x0010, { 0x07 }) }) }, std::nullopt, bytesAt (0x10010, { 0x07 }) },
        { "linearAddressReplacesSegment", true, { programPayload ({ record (0x02, 0, { 0x10, 0x00 }), linearAddress (0x0002) }), programPayload ({ dataRecord (0x0001, { 0x07 }) }) }, std::nullopt, bytesAt (0x20001, { 0x07 }) },
        // A unit built for two records a request: the third is never written.
        { "thirdRecordInARequestNotTaken", true, { programPayload ({ linearAddress (0x0002), dataRecord (0x0001, { 0x07 }), dataRecord (0x0002, { 0x08 }) }) }, ViolationKind::recordsPerRequest, bytesAt (0x20001, { 0x07 }) },
    };

    class ProgramRequests : public SimulatedUnitTest,
                            public ::testing::WithParamInterface<ProgramCase>
    {};

    // Each case starts from a newly configured unit, so flash and violations come from its own
    // payloads alone.
    TEST_P (ProgramRequests, AnsweredAndFlaggedAsExpected)
    {
        const auto& c = GetParam();
        start();

        if (c.eraseFirst)
        {
            EXPECT_EQ (exchange ({ 0x02 }), (Bytes { 0x02 }));
        }

        for (const auto& payload : c.payloads)
            EXPECT_EQ (exchange (payload), (Bytes { 0x03 })) << "the unit answers whatever it made of the records";

        const auto summary = simunit::summary();
        EXPECT_EQ (simunit::flash(), c.flash);
        // Checks the total as well as the kind, so a case fails if its fault also sets off a
        // second violation of another sort.
        EXPECT_EQ (summary.totalViolations(), c.flagged ? 1u : 0u);

        if (c.flagged)
        {
            EXPECT_EQ (summary.violationsOf (*c.flagged), 1u);
            // Asserted because the next line indexes the list. The list and the counters are
            // separate results, and both must show the violation.
            ASSERT_EQ (summary.violations.size(), 1u);
            EXPECT_EQ (summary.violations[0].kind, *c.flagged);
        }
    }

    INSTANTIATE_TEST_SUITE_P (Simulator, ProgramRequests, ::testing::ValuesIn (programCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST_F (Programming, FlashOutlivesCloseAndHidExitButNotConfigure)
    {
        start();
        exchange ({ 0x02 });
        exchange (programPayload ({ dataRecord (0x0040, { 0xAB }) }));

        // The application's RETRY: close, release hidapi, look the unit up afresh.
        closeDevice();
        hid_exit();
        // Calls openDevice() and not start(), which would configure the unit again and wipe the
        // state under test.
        openDevice();

        EXPECT_EQ (simunit::flash(), bytesAt (0x40, { 0xAB }));
        EXPECT_EQ (exchange ({ 0x01 }), (Bytes { 0x01, 0x04, 0x01 }));
        // 0x41 lies next to the byte already written, so it is no double write, and no new erase
        // is sent. The only thing that can keep it free of violations is the erase from before the
        // reopening.
        exchange (programPayload ({ dataRecord (0x0041, { 0xCD }) }));
        EXPECT_EQ (simunit::summary().totalViolations(), 0u) << "the erase before the RETRY still counts";

        const auto summary = simunit::summary();
        EXPECT_EQ (summary.opens, 2u);
        // Only the explicit close so far; the second handle is still open at this point.
        EXPECT_EQ (summary.closes, 1u);

        simunit::configure ({});
        EXPECT_TRUE (simunit::flash().empty());
        EXPECT_EQ (simunit::summary().requestsFor (Command::writeRecords), 0u);
        // readReport() turns a failed read into an empty result, the same as having no answer, so
        // readResult is needed to tell the two apart.
        EXPECT_EQ (readReport().size(), 0u);
        EXPECT_EQ (readResult, -1) << "configure() ends every open handle";
    }

    TEST_F (Programming, ManyViolationsAreCountedButListedUpToTheCap)
    {
        start();

        // Each request writes its own address, so none is a double write and each adds exactly one
        // violation.
        for (int i = 0; i < 120; ++i)
            exchange (programPayload ({ dataRecord (static_cast<uint16_t> (i), { 0x01 }) }));

        const auto summary = simunit::summary();
        EXPECT_EQ (summary.violationsOf (ViolationKind::writeBeforeErase), 120u);
        // Counting goes on past the cap while the list stops growing. The 120 requests must not be
        // fewer than maxListedViolations, or the list would never fill.
        EXPECT_EQ (summary.violations.size(), simunit::maxListedViolations);
    }
}
