/*
 * Runs tables of Intel HEX text through the line decoder, the whole-image check and the
 * line-by-line reader. Single lines go to IntelHex::decodeLine, and a row states the fault and its
 * wording. Whole texts go to HexImage::read, which has to name the first faulty line or find none;
 * HexFile then opens the same text and has to agree on the line count and, for good images, hand
 * out every line. Two firmware files from the resource directory get the same treatment, with
 * their records compared byte by byte to those of the tests' own reader in testhex. The small
 * builders between the tables make the lines, checksums included, so a row can spoil just one
 * thing.
 */
#include "bootloader/core/HexFile.h"
#include "bootloader/core/IntelHex.h"
#include "tests/support/IntelHex.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
    using IntelHex::LineFault;
    using testhex::Bytes;

    /** A record line without its line end. */
    std::string recordText (uint8_t type, uint16_t offset, const Bytes& payload)
    {
        // testhex::line ends its text with CR LF, while decodeLine takes a line without its end,
        // so the last two characters are cut off.
        auto text = testhex::line (type, offset, payload);
        return text.substr (0, text.size() - 2);
    }

    //==============================================================================
    struct DecoderCase
    {
        // Becomes the last part of the test's name, so it must be unique within the table and hold
        // only letters, digits and underscores, or googletest rejects the suite.
        const char* name;
        std::string line;
        // LineFault::none marks a row that must decode; the test derives the expected isRecord()
        // from it.
        LineFault fault;
        // Compared as a whole, so a change of wording in describe() has to be made here too. It is
        // empty for a line without a fault.
        const char* words;   // describe()
    };

    // googletest finds this through the argument's namespace and prints the row's name in a
    // failure; without it the struct would be shown as raw bytes.
    void PrintTo (const DecoderCase& c, std::ostream* os) { *os << c.name; }

    // Most faulty rows are wrong in one respect: in ":01000001fe" the bytes add up to 0x100, so
    // only the count byte can be blamed. Others fix the order of the checks. The bytes of
    // ":0100000001fd02" add up to 0x101, so the count has to be judged before the checksum. 261
    // zero bytes also disagree with their count of 0, yet must be called too long.
    const DecoderCase decoderCases[] = {
        { "endOfFileText", ":00000001ff", LineFault::none, "" },
        { "upperCase", ":00000001FF", LineFault::none, "" },
        { "data", recordText (testhex::data, 0x1234, { 1, 2, 3 }), LineFault::none, "" },
        { "emptyData", ":00001000f0", LineFault::none, "" },
        { "longestData", recordText (testhex::data, 0, Bytes (255, 0xab)), LineFault::none, "" },
        { "extendedSegmentAddress", recordText (IntelHex::extendedSegmentAddressType, 0, { 0x10, 0x00 }), LineFault::none, "" },
        { "startSegmentAddress", recordText (IntelHex::startSegmentAddressType, 0, { 0, 0, 0x12, 0x34 }), LineFault::none, "" },
        { "extendedLinearAddress", ":020000041d00dd", LineFault::none, "" },
        { "startLinearAddress", recordText (IntelHex::startLinearAddressType, 0, { 0x9d, 0, 0x10, 0 }), LineFault::none, "" },

        { "empty", "", LineFault::empty, "it is empty" },
        { "noColon", "020000041d00dd", LineFault::noStart, "it does not begin with ':'" },
        { "leadingSpace", " :00000001ff", LineFault::noStart, "it does not begin with ':'" },
        // Read leniently, "G5" was 0x05 and this a good address record.
        { "lenientG5", ":0200000400G5f5", LineFault::notHexDigit, "'G' is not a hex digit" },
        { "lowG", ":00000001fg", LineFault::notHexDigit, "'g' is not a hex digit" },
        { "space", ":00000001 ff", LineFault::notHexDigit, "a space is not a hex digit" },
        { "trailingSpace", ":00000001ff ", LineFault::notHexDigit, "a space is not a hex digit" },
        { "highByte", std::string (":00000001") + (char) 0xe9 + "f", LineFault::notHexDigit, "the byte 0xE9 is not a hex digit" },
        { "secondColon", "::00000001ff", LineFault::notHexDigit, "':' is not a hex digit" },
        // A non-digit is named before the digits are counted.
        { "notHexAndOdd", ":0000x0001ff", LineFault::notHexDigit, "'x' is not a hex digit" },
        { "oddDigits", ":00000001ff0", LineFault::oddDigits, "it has an odd number of digits" },
        { "colonAlone", ":", LineFault::tooShort, "it is too short for a record" },
        { "fourBytes", ":000000ff", LineFault::tooShort, "it is too short for a record" },
        { "longerThanAnyRecord", ":" + std::string (2 * 261, '0'), LineFault::tooLong, "it is longer than any record" },
        { "countTooHigh", ":01000001fe", LineFault::countDisagrees, "its count byte says 1, but it holds 0 data bytes" },
        { "countTooLow", ":0100000001fd02", LineFault::countDisagrees, "its count byte says 1, but it holds 2 data bytes" },
        { "badChecksum", ":00000001fe", LineFault::badChecksum, "its checksum does not add up" },
        { "unknownType", ":00000007f9", LineFault::unknownType, "record type 0x07 is unknown" },
        { "typeFF", ":000000ff01", LineFault::unknownType, "record type 0xFF is unknown" },
        { "endOfFileWithData", recordText (testhex::endOfFile, 0, { 0 }), LineFault::wrongSize, "record type 0x01 takes 0 data bytes, not 1" },
        { "addressOfThreeBytes", recordText (testhex::extendedLinearAddress, 0, { 0x1d, 0, 0 }), LineFault::wrongSize, "record type 0x04 takes 2 data bytes, not 3" },
        { "segmentOfOneByte", recordText (testhex::extendedSegmentAddress, 0, { 0x10 }), LineFault::wrongSize, "record type 0x02 takes 2 data bytes, not 1" },
        { "startLinearOfTwoBytes", recordText (IntelHex::startLinearAddressType, 0, { 0, 0 }), LineFault::wrongSize, "record type 0x05 takes 4 data bytes, not 2" },
    };

    class Decoder : public ::testing::TestWithParam<DecoderCase>
    {};

    // Only a decoded record has its bytes compared; for a faulty line the fault, its wording and
    // isRecord() are the whole result.
    TEST_P (Decoder, AppliesTheRules)
    {
        const auto& c = GetParam();
        // decodeLine is told no capacity, so the buffer has to hold the largest record there can
        // be.
        uint8_t record[IntelHex::maxRecordSize];
        const auto decoded = IntelHex::decodeLine (c.line.data(), c.line.size(), record);

        EXPECT_EQ ((int) decoded.fault, (int) c.fault);
        EXPECT_EQ (IntelHex::describe (decoded), juce::String (c.words));
        EXPECT_EQ (decoded.isRecord(), c.fault == LineFault::none);

        if (decoded.isRecord())
        {
            // The record is what the tests' own reader makes of the line.
            const auto expected = testhex::read (c.line).records.at (0).bytes;
            // Fatal on a mismatch, because the next comparison takes decoded.size bytes from the
            // buffer and is meaningful only if the size is right.
            ASSERT_EQ (decoded.size, expected.size());
            EXPECT_EQ (Bytes (record, record + decoded.size), expected);
        }
    }

    // The lambda turns a row's name into the test's, as in
    // IntelHex/Decoder.AppliesTheRules/badChecksum, which is also what a test filter has to match.
    INSTANTIATE_TEST_SUITE_P (IntelHex, Decoder, ::testing::ValuesIn (decoderCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (IntelHex, LayoutConstantsDescribeARecord)
    {
        // Offset and value each have two different bytes, so a swapped high and low index shows.
        // The record is 02 12 34 04 1d 02 and the checksum: 7 bytes.
        const auto line = recordText (IntelHex::extendedLinearAddressType, 0x1234, { 0x1d, 0x02 });
        uint8_t record[IntelHex::maxRecordSize];
        const auto decoded = IntelHex::decodeLine (line.data(), line.size(), record);

        // Fatal, since the lines below read a buffer that is not initialised and holds something
        // definite only after a successful decode.
        ASSERT_TRUE (decoded.isRecord());
        EXPECT_EQ (decoded.size, IntelHex::addressRecordSize);
        EXPECT_EQ (record[IntelHex::countIndex], IntelHex::addressValueSize);
        EXPECT_EQ (record[IntelHex::addressHighIndex], 0x12);
        EXPECT_EQ (record[IntelHex::addressLowIndex], 0x34);
        EXPECT_EQ (record[IntelHex::typeIndex], IntelHex::extendedLinearAddressType);
        // The data begins right behind the header, so headerSize doubles as the index of the first
        // data byte.
        EXPECT_EQ (record[IntelHex::headerSize], 0x1d);
        EXPECT_EQ (decoded.size, IntelHex::overhead + record[IntelHex::countIndex]);
        // The count byte allows at most 255 data bytes; with the 5 others that makes 260.
        EXPECT_EQ (IntelHex::maxRecordSize, 260u);
        // Only the two extended address types move the base for the data that follows. A start
        // address says where to begin execution and leaves the base alone.
        EXPECT_TRUE (IntelHex::setsBase (IntelHex::extendedSegmentAddressType));
        EXPECT_TRUE (IntelHex::setsBase (IntelHex::extendedLinearAddressType));
        EXPECT_FALSE (IntelHex::setsBase (IntelHex::startLinearAddressType));
        EXPECT_FALSE (IntelHex::setsBase (IntelHex::dataType));
    }

    //==============================================================================
    const std::string endOfFileText = testhex::endOfFileLine();

    // The value goes in high byte first and becomes the upper 16 bits of the address: 0x1d00 puts
    // the data behind it at 0x1D000000.
    std::string upperLine (uint16_t value) { return testhex::line (testhex::extendedLinearAddress, 0, { (uint8_t) (value >> 8), (uint8_t) value }); }
    // A segment value is shifted by 4 bits, not 16: 0x1000 gives the base 0x00010000, the same as
    // upperLine (0x0001).
    std::string segmentLine (uint16_t value) { return testhex::line (testhex::extendedSegmentAddress, 0, { (uint8_t) (value >> 8), (uint8_t) value }); }
    // The size has to fit the one count byte, so 255 at most; 0 gives a valid record that writes
    // nothing.
    std::string dataLine (uint16_t offset, size_t size, uint8_t fill = 0x55) { return testhex::line (testhex::data, offset, Bytes (size, fill)); }

    std::string withBadChecksum (std::string line)
    {
        // Expects a line that still has its CR LF: the third character from the end is then the
        // checksum's last digit. It is replaced by another hex digit, so the checksum is the only
        // thing wrong.
        line[line.size() - 3] = line[line.size() - 3] == '0' ? '1' : '0';
        return line;
    }

    struct FaultCase
    {
        const char* name;
        std::string text;
        // Counted from 1. A missing end-of-file record is reported on the line after the last one:
        // 3 for a text of two lines, 1 for an empty text.
        uint32_t line;
        const char* what;
    };

    void PrintTo (const FaultCase& c, std::ostream* os) { *os << c.name; }

    // The address named is the first byte of the later record that is already written, not that
    // record's start: with 0x10 to 0x1f taken, a record over 0x08 to 0x17 is blamed for 0x10.
    // Where a record meets two earlier runs, 0x00 to 0x03 and 0x10 to 0x13, the lower clash at
    // 0x02 counts. The tables are built at start-up in order of definition, so endOfFileText has
    // to stay above them.
    const FaultCase faultCases[] = {
        { "badRecordChecksum", upperLine (0x1d00) + dataLine (0x00, 16) + withBadChecksum (dataLine (0x10, 16)) + endOfFileText, 3, "its checksum does not add up" },
        { "nonHexDigit", upperLine (0x1d00) + ":1000000055555555555555555555555555555555G5\r\n" + endOfFileText, 2, "'G' is not a hex digit" },
        // Once read as 0x05: a good address record with the checksum of that reading.
        { "lenientG5", ":0200000400G5f5\r\n" + dataLine (0, 4) + endOfFileText, 1, "'G' is not a hex digit" },
        { "unknownType", upperLine (0x1d00) + dataLine (0x00, 16) + ":00000007f9\r\n" + endOfFileText, 3, "record type 0x07 is unknown" },
        { "sameRecordTwice", upperLine (0x1d00) + dataLine (0x00, 16) + dataLine (0x10, 16) + dataLine (0x00, 16) + endOfFileText, 4, "it writes 0x1D000000 again" },
        { "overlapAtTheEnd", upperLine (0x1d00) + dataLine (0x10, 16) + dataLine (0x08, 16) + endOfFileText, 3, "it writes 0x1D000010 again" },
        { "overlapAtTheStart", upperLine (0x1d00) + dataLine (0x10, 16) + dataLine (0x1f, 4) + endOfFileText, 3, "it writes 0x1D00001F again" },
        { "oneByteInsideAnother", upperLine (0x1d00) + dataLine (0x00, 16) + dataLine (0x07, 1) + endOfFileText, 3, "it writes 0x1D000007 again" },
        { "spanningTwoRuns", upperLine (0x1d00) + dataLine (0x00, 4) + dataLine (0x10, 4) + dataLine (0x02, 16) + endOfFileText, 4, "it writes 0x1D000002 again" },
        // The base moves on and back: the same offset under the first base again.
        { "acrossAnAddressRecordThatMovesTheBaseBack", upperLine (0x1d00) + dataLine (0x00, 16) + upperLine (0x1d01) + dataLine (0x00, 16) + upperLine (0x1d00) + dataLine (0x08, 8) + endOfFileText, 6, "it writes 0x1D000008 again" },
        // A segment base and a linear base that name the same address.
        { "segmentAndLinearAlike", segmentLine (0x1000) + dataLine (0x0004, 4) + upperLine (0x0001) + dataLine (0x0000, 8) + endOfFileText, 4, "it writes 0x00010004 again" },
        // Linear addresses run on across 64 KiB inside a record (as the Tarvik image's 0x1D02FFF8).
        { "intoTheNext64KiB", upperLine (0x1d02) + dataLine (0xfff8, 16) + upperLine (0x1d03) + dataLine (0x0004, 4) + endOfFileText, 4, "it writes 0x1D030004 again" },
        { "beyondTheAddressSpace", upperLine (0xffff) + dataLine (0xfff8, 16) + endOfFileText, 2, "it writes beyond 0xFFFFFFFF" },
        { "emptyLine", upperLine (0x1d00) + "\r\n" + dataLine (0x00, 16) + endOfFileText, 2, "it is empty" },
        { "notARecord", upperLine (0x1d00) + "garbage\r\n" + endOfFileText, 2, "it does not begin with ':'" },
        { "noEndOfFile", upperLine (0x1d00) + dataLine (0x00, 16), 3, "the end-of-file record is missing" },
        { "badEndOfFileWithoutLineEnd", upperLine (0x1d00) + ":00000001fe", 2, "its checksum does not add up" },
        { "emptyText", "", 1, "the end-of-file record is missing" },
        { "recordAfterTheEnd", upperLine (0x1d00) + endOfFileText + dataLine (0x00, 16), 3, "it follows the end-of-file record" },
        { "endOfFileTwice", upperLine (0x1d00) + endOfFileText + endOfFileText, 3, "it follows the end-of-file record" },
        { "emptyLineAfterTheEnd", upperLine (0x1d00) + endOfFileText + "\r\n", 3, "it follows the end-of-file record" },
        { "zeroByteAfterTheEnd", upperLine (0x1d00) + endOfFileText + std::string (1, '\0'), 3, "it follows the end-of-file record" },
        // The first fault is the one named, whatever its kind.
        { "firstOfTwo", upperLine (0x1d00) + dataLine (0x00, 16) + dataLine (0x00, 16) + withBadChecksum (dataLine (0x20, 16)) + endOfFileText, 3, "it writes 0x1D000000 again" },
        { "firstOfTwoTheOtherWay", upperLine (0x1d00) + withBadChecksum (dataLine (0x20, 16)) + dataLine (0x00, 16) + dataLine (0x00, 16) + endOfFileText, 2, "its checksum does not add up" },
    };

    class ImageFaults : public ::testing::TestWithParam<FaultCase>
    {};

    TEST_P (ImageFaults, NameTheLine)
    {
        const auto& c = GetParam();
        const auto image = HexImage::read (c.text.data(), c.text.size());

        // Fatal, because the next lines dereference the optional.
        ASSERT_TRUE (image.getFault().has_value());
        EXPECT_EQ (image.getFault()->line, c.line);
        EXPECT_EQ (image.getFault()->what, juce::String (c.what));
        // One fault voids the span of the whole image, even when good data lines stand before it.
        EXPECT_TRUE (image.getSpan().isEmpty());

        // The lines behind the fault are counted too, as HexFile counts them.
        HexFile hexFile;
        hexFile.openImage (c.text.data(), c.text.size());
        EXPECT_EQ (image.getLineCount(), hexFile.getLineCount());
    }

    INSTANTIATE_TEST_SUITE_P (HexImage, ImageFaults, ::testing::ValuesIn (faultCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    struct GoodCase
    {
        const char* name;
        // May hold zero bytes, which end a line like CR or LF do. Such a row needs the length
        // spelled out, since a string made from a bare literal stops at the first zero: 15
        // characters, the zero and 11 more make 27.
        std::string text;
        // CR LF counts as one line end, and a last line without an end still counts as a line.
        uint32_t lines;
    };

    void PrintTo (const GoodCase& c, std::ostream* os) { *os << c.name; }

    // These rows sit right beside the faults above. A record at 0x1D02FFF8 runs to 0x1D030007, so
    // one at 0x1D030008 just fits behind it; 16 bytes at 0xFFFFFFF0 end exactly on 0xFFFFFFFF.
    // Empty data records may share an address with others because they write no byte.
    const GoodCase goodCases[] = {
        { "endOfFileOnly", endOfFileText, 1 },
        { "adjacentRecords", upperLine (0x1d00) + dataLine (0x00, 16) + dataLine (0x10, 16) + dataLine (0x20, 16) + endOfFileText, 5 },
        { "adjacentOutOfOrder", upperLine (0x1d00) + dataLine (0x20, 16) + dataLine (0x00, 16) + dataLine (0x10, 16) + endOfFileText, 5 },
        { "fillingAGapExactly", upperLine (0x1d00) + dataLine (0x00, 4) + dataLine (0x08, 4) + dataLine (0x04, 4) + endOfFileText, 5 },
        { "sameOffsetUnderTwoBases", upperLine (0x1d00) + dataLine (0x00, 16) + upperLine (0x1d01) + dataLine (0x00, 16) + endOfFileText, 5 },
        { "intoTheNext64KiBAndOn", upperLine (0x1d02) + dataLine (0xfff8, 16) + upperLine (0x1d03) + dataLine (0x0008, 16) + endOfFileText, 5 },
        { "upToTheLastAddress", upperLine (0xffff) + dataLine (0xfff0, 16) + endOfFileText, 3 },
        { "startAddressRecords", upperLine (0x1d00) + dataLine (0x00, 4) + testhex::line (IntelHex::startLinearAddressType, 0, { 0x9d, 0, 0, 0 }) + testhex::line (IntelHex::startSegmentAddressType, 0, { 0, 0, 0, 0 }) + endOfFileText, 5 },
        { "emptyDataRecords", upperLine (0x1d00) + dataLine (0x00, 0) + dataLine (0x00, 4) + dataLine (0x00, 0) + endOfFileText, 5 },
        { "upperCaseDigits", ":020000041D00DD\r\n:00000001FF\r\n", 2 },
        { "lfOnly", ":020000041d00dd\n:00000001ff\n", 2 },
        { "crOnly", ":020000041d00dd\r:00000001ff\r", 2 },
        { "zeroBytesBetweenLines", std::string (":020000041d00dd\0:00000001ff", 27), 2 },
        { "noFinalLineEnd", ":020000041d00dd\r\n:00000001ff", 2 },
    };

    class GoodImages : public ::testing::TestWithParam<GoodCase>
    {};

    TEST_P (GoodImages, HaveNoFaultAndEveryLineIsHandedOut)
    {
        const auto& c = GetParam();
        const auto image = HexImage::read (c.text.data(), c.text.size());

        // The message is evaluated only when the expectation fails, so getFault() is dereferenced
        // only when there is a fault to print.
        EXPECT_FALSE (image.getFault().has_value()) << image.getFault()->line << ": " << image.getFault()->what;
        EXPECT_EQ (image.getLineCount(), c.lines);

        HexFile hexFile;
        hexFile.openImage (c.text.data(), c.text.size());
        // Needed after openImage: until the rewind, HexFile reports its end and hands out nothing,
        // and the loop below would check no line.
        ASSERT_TRUE (hexFile.resetFilePointer());
        uint8_t record[HexFile::maxRecordSize];

        // A size of 0 means the line was not handed out, which no line of a good image may cause.
        while (! hexFile.atEnd())
            EXPECT_GT (hexFile.getNextRecord (record, sizeof (record)), 0) << "line " << hexFile.getLinesRead() + 1;

        EXPECT_EQ (hexFile.getLinesRead(), c.lines);
        EXPECT_EQ (hexFile.getLineCount(), c.lines);
    }

    INSTANTIATE_TEST_SUITE_P (HexImage, GoodImages, ::testing::ValuesIn (goodCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (HexImage, ANullTextIsEmpty)
    {
        const auto image = HexImage::read (nullptr, 100);

        ASSERT_TRUE (image.getFault().has_value());
        EXPECT_EQ (image.getFault()->line, 1u);
        EXPECT_EQ (image.getLineCount(), 0u);
    }

    //==============================================================================
    struct FirmwareFile
    {
        const char* file;
        // Belongs to the exact contents of the file, so replacing the firmware means updating this
        // number as well.
        uint32_t lines;
    };

    void PrintTo (const FirmwareFile& image, std::ostream* os) { *os << image.file; }

    class FirmwareFiles : public ::testing::TestWithParam<FirmwareFile>
    {};

    TEST_P (FirmwareFiles, CanBeSentAndEveryLineIsHandedOut)
    {
        // Binary mode keeps the line ends as they are in the file; text mode would change CR LF on
        // Windows.
        std::ifstream file (std::string (testpaths::resourceDir) + "/" + GetParam().file, std::ios::binary);
        ASSERT_TRUE (file.good());
        // The extra parentheses round the first iterator keep this from being parsed as a function
        // declaration.
        const std::string text ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());

        const auto image = HexImage::read (text.data(), text.size());
        EXPECT_FALSE (image.getFault().has_value()) << image.getFault()->line << ": " << image.getFault()->what;
        EXPECT_EQ (image.getLineCount(), GetParam().lines);
        EXPECT_FALSE (image.getSpan().isEmpty());

        // The records sent are the lines as the tests' own reader reads them, every one.
        const auto expected = testhex::read (text);
        // As many records as lines means that the tests' reader skipped none, so the loop below
        // covers the whole file.
        ASSERT_EQ (expected.records.size(), GetParam().lines);
        // A second opinion on overlaps, from a reader other than HexImage.
        EXPECT_EQ (expected.bytesPlacedTwice, 0u);

        HexFile hexFile;
        hexFile.openImage (text.data(), text.size());
        ASSERT_TRUE (hexFile.resetFilePointer());
        uint8_t record[HexFile::maxRecordSize];

        // Driven by the expected records rather than by atEnd(), so that atEnd() after the loop
        // shows that HexFile has no line left over.
        for (const auto& line : expected.records)
        {
            const auto size = hexFile.getNextRecord (record, sizeof (record));
            // Compares length and bytes at once, and stops at the first difference instead of
            // reporting thousands of lines that follow from it.
            ASSERT_EQ (Bytes (record, record + size), line.bytes) << "line " << hexFile.getLinesRead();
        }

        EXPECT_TRUE (hexFile.atEnd());
        EXPECT_EQ (hexFile.getLinesRead(), GetParam().lines);
    }

    const FirmwareFile firmwareFiles[] = {
        { "VH_OC_firmware_1_91.hex", 7389 },
        { "VH_TC_firmware_1_81.hex", 14059 },
    };

    // The full file name has a dot, which googletest does not accept in a test name. The first
    // five characters, such as VH_OC, must therefore differ from file to file.
    INSTANTIATE_TEST_SUITE_P (Firmware, FirmwareFiles, ::testing::ValuesIn (firmwareFiles),
                              [] (const auto& info) { return std::string (info.param.file).substr (0, 5); });
}
