/*
 * Checks how HexFile splits HEX text into lines and turns them into raw records. The order of
 * calls matters throughout: openImage counts the lines but leaves nothing to read,
 * resetFilePointer rewinds to the first line, and getNextRecord then consumes one line per call.
 * Most tests go through Reader, which keeps the text alive and watches the buffer for stray
 * writes. A length of zero can mean an empty record, a refused line or the end, so the tests
 * combine it with getLinesRead and atEnd to tell these apart.
 */
#include "bootloader/core/HexFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace
{
    using Bytes = std::vector<uint8_t>;
    using RecordBuffer = std::array<uint8_t, HexFile::maxRecordSize>;

    // Fill value for buffers before a read. A stray write goes unnoticed if it happens to store
    // this same value, so test data meant to expose overruns should avoid it.
    constexpr uint8_t untouched = 0xEE;

    // The shape of the firmware images: extended address, data records, end of file, CR LF,
    // lower- and upper-case digits. An odd number of lines, as in the real images.
    const std::string smallImage =
        ":020000040000fa\r\n"
        ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
        ":0400100001041001d6\r\n"
        ":00000001ff\r\n";

    // Records keep the length byte, address, type and checksum; only the colon and line end are
    // dropped. The second line's length byte is 0x10, so its record has 16 + 5 = 21 bytes.
    const std::vector<Bytes> smallImageRecords = {
        { 0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA },
        { 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x78 },
        { 0x04, 0x00, 0x10, 0x00, 0x01, 0x04, 0x10, 0x01, 0xD6 },
        { 0x00, 0x00, 0x00, 0x01, 0xFF },
    };

    /** A reader over its own copy of the text, which must outlive the reader's stream. */
    struct Reader
    {
        explicit Reader (std::string imageText) : text (std::move (imageText))
        {
            // Opens the member, not the moved-from parameter, because the image is read in place.
            // There is no rewind here, so a test must call resetFilePointer before it can expect
            // records.
            hexFile.openImage (text.data(), text.size());
        }

        /** The next record as handed out, with the buffer checked for writes past it. */
        Bytes next (size_t capacity = HexFile::maxRecordSize)
        {
            // Full size even when a smaller capacity is passed on, so a write beyond that capacity
            // lands in bytes the loop below inspects.
            RecordBuffer buffer;
            buffer.fill (untouched);
            const auto count = hexFile.getNextRecord (buffer.data(), capacity);

            // Starts at the returned count, not at the capacity: a refused record returns 0, and
            // then the whole buffer must still hold the fill value.
            for (size_t i = count; i < buffer.size(); ++i)
                EXPECT_EQ (buffer[i], untouched) << "written past the record at " << i;

            return Bytes (buffer.begin(), buffer.begin() + count);
        }

        // Declared before hexFile so that it is destroyed after it.
        std::string text;
        HexFile hexFile;
    };

    //==============================================================================
    struct LineCase
    {
        // Becomes part of the test's name, so it must be unique in its table and use only
        // characters GoogleTest accepts there.
        const char* name;
        std::string text;
        uint32_t lines;
    };

    // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
    // LineCase. Failures then show the case name, not a dump of the struct.
    void PrintTo (const LineCase& c, std::ostream* os) { *os << c.name; }

    // A line end closes a line and opens no further one, so ":00\r\n:01\r\n" counts 2, while
    // unfinished text at the end still counts. A zero byte ends a line too; those cases pass
    // explicit lengths, as a plain literal would be cut at the zero.
    const LineCase lineCases[] = {
        { "crLf", ":00\r\n:01\r\n", 2 },
        { "lf", ":00\n:01\n", 2 },
        { "cr", ":00\r:01\r", 2 },
        { "lastLineWithoutEnd", ":00\r\n:01", 2 },
        { "zeroByte", std::string (":00\0:01", 7), 2 },
        { "zeroByteAtEnd", std::string (":00\r\n\0", 6), 2 },
        { "emptyText", "", 0 },
        { "singleLineEnd", "\r\n", 1 },
        { "emptyLines", "\r\n\n\r", 3 },
        // CR LF is one line end; LF CR and CR CR LF are two.
        { "lfCr", ":00\n\r:01", 3 },
        { "crCrLf", ":00\r\r\n:01", 3 },
        { "smallImage", smallImage, 4 },
    };

    class LineCount : public ::testing::TestWithParam<LineCase>
    {};

    TEST_P (LineCount, CountedOnOpen)
    {
        Reader reader (GetParam().text);

        EXPECT_EQ (reader.hexFile.getLineCount(), GetParam().lines);
        EXPECT_TRUE (reader.hexFile.atEnd());
    }

    TEST_P (LineCount, ReadingConsumesTheSameLines)
    {
        Reader reader (GetParam().text);
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        uint32_t lines = 0;
        // The bound lets a reader that never reports the end fail instead of looping forever: with
        // 4 lines expected, it stops at 5 and the comparison below fails.
        for (; ! reader.hexFile.atEnd() && lines <= GetParam().lines; ++lines)
            reader.next();

        EXPECT_EQ (lines, GetParam().lines);
    }

    INSTANTIATE_TEST_SUITE_P (HexFile, LineCount, ::testing::ValuesIn (lineCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST (HexFile, HandsOutEveryRecordThenEnds)
    {
        Reader reader (smallImage);
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        for (size_t i = 0; i < smallImageRecords.size(); ++i)
        {
            EXPECT_FALSE (reader.hexFile.atEnd()) << "record " << i;
            EXPECT_EQ (reader.next(), smallImageRecords[i]) << "record " << i;
            EXPECT_EQ (reader.hexFile.getLinesRead(), i + 1);
        }

        EXPECT_TRUE (reader.hexFile.atEnd());
        EXPECT_EQ (reader.hexFile.getLinesRead(), reader.hexFile.getLineCount());

        // Reading past the end must yield nothing and leave the count of lines read as it was.
        EXPECT_EQ (reader.next(), Bytes());
        EXPECT_TRUE (reader.hexFile.atEnd());
        EXPECT_EQ (reader.hexFile.getLinesRead(), reader.hexFile.getLineCount());
    }

    TEST (HexFile, RewindStartsAgainFromTheFirstLine)
    {
        Reader reader (smallImage);
        ASSERT_TRUE (reader.hexFile.resetFilePointer());
        reader.next();
        reader.next();
        ASSERT_EQ (reader.hexFile.getLinesRead(), 2u);

        ASSERT_TRUE (reader.hexFile.resetFilePointer());
        EXPECT_EQ (reader.hexFile.getLinesRead(), 0u);
        EXPECT_EQ (reader.next(), smallImageRecords.front());
    }

    TEST (HexFile, NothingUntilRewoundAfterOpen)
    {
        Reader reader (smallImage);

        EXPECT_TRUE (reader.hexFile.atEnd());
        EXPECT_EQ (reader.next(), Bytes());
        EXPECT_EQ (reader.hexFile.getLinesRead(), 0u);

        ASSERT_TRUE (reader.hexFile.resetFilePointer());
        EXPECT_EQ (reader.next(), smallImageRecords.front());
    }

    TEST (HexFile, WithoutImage)
    {
        HexFile hexFile;
        RecordBuffer buffer;
        buffer.fill (untouched);

        EXPECT_FALSE (hexFile.resetFilePointer());
        EXPECT_TRUE (hexFile.atEnd());
        EXPECT_EQ (hexFile.getNextRecord (buffer.data(), buffer.size()), 0);
        EXPECT_EQ (hexFile.getLineCount(), 0u);
        EXPECT_EQ (hexFile.getLinesRead(), 0u);
        EXPECT_EQ (buffer[0], untouched);
    }

    TEST (HexFile, ReopeningCountsTheNewTextAndKeepsLinesRead)
    {
        Reader reader (smallImage);
        ASSERT_TRUE (reader.hexFile.resetFilePointer());
        reader.next();

        const std::string other = ":00000001ff\r\n";
        reader.hexFile.openImage (other.data(), other.size());

        EXPECT_EQ (reader.hexFile.getLineCount(), 1u);
        // Still the count from the first image; only the rewind resets it.
        EXPECT_EQ (reader.hexFile.getLinesRead(), 1u);
        EXPECT_TRUE (reader.hexFile.atEnd());

        ASSERT_TRUE (reader.hexFile.resetFilePointer());
        EXPECT_EQ (reader.next(), smallImageRecords.back());
    }

    TEST (HexFile, ReadsTheTextInPlace)
    {
        Reader reader (":00000001ff\r\n");
        // Index 10 is the second checksum digit, so "ff" becomes "f0". That checksum no longer
        // matches the record, yet the record is expected back: the reader passes checksums through
        // without verifying them.
        reader.text[10] = '0';   // same size, new checksum digit: seen only if the text is not copied

        ASSERT_TRUE (reader.hexFile.resetFilePointer());
        EXPECT_EQ (reader.next(), (Bytes { 0x00, 0x00, 0x00, 0x01, 0xF0 }));
    }

    //==============================================================================
    struct LineRecordCase
    {
        const char* name;
        std::string line;
        Bytes record;
        // Separates two outcomes that both return zero bytes: ":" is an empty record and counts,
        // whereas a line not starting with a colon is skipped and does not.
        bool handedOut;   // counted in linesRead
    };

    void PrintTo (const LineRecordCase& c, std::ostream* os) { *os << c.name; }

    // An unpaired last digit is dropped, so ":0102030" gives three bytes. A non-hex character adds
    // no digit to its pair: "5G" gives 0x05, not 0x50, and "zz" gives 0x00.
    const LineRecordCase lineRecordCases[] = {
        { "lowerCase", ":020000040000fa", { 0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA }, true },
        { "mixedCase", ":aBcDeF", { 0xAB, 0xCD, 0xEF }, true },
        { "oddDigitCount", ":0102030", { 0x01, 0x02, 0x03 }, true },
        { "colonAlone", ":", {}, true },
        { "colonOneDigit", ":7", {}, true },
        // Non-hex characters are skipped within a pair, as juce::String::getHexValue32 does.
        { "nonHexHigh", ":G5", { 0x05 }, true },
        { "nonHexLow", ":5G", { 0x05 }, true },
        { "nonHexBoth", ":zz01", { 0x00, 0x01 }, true },
        { "spaceInside", ": 1 2", { 0x01, 0x02 }, true },
        { "emptyLine", "", {}, false },
        { "motorolaRecord", "S00F000068656C6C", {}, false },
        { "leadingSpace", " :00000001FF", {}, false },
    };

    class RecordFromLine : public ::testing::TestWithParam<LineRecordCase>
    {};

    TEST_P (RecordFromLine, ConvertsDigitPairs)
    {
        // The line is followed by a good record: whatever it gives, the line must be consumed.
        const auto& c = GetParam();
        Reader reader (c.line + "\r\n:00000001ff\r\n");
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        EXPECT_EQ (reader.next(), c.record);
        EXPECT_EQ (reader.hexFile.getLinesRead(), c.handedOut ? 1u : 0u);
        // A skipped or empty line must not be mistaken for the end of the image.
        EXPECT_FALSE (reader.hexFile.atEnd());

        EXPECT_EQ (reader.next(), smallImageRecords.back());
    }

    INSTANTIATE_TEST_SUITE_P (HexFile, RecordFromLine, ::testing::ValuesIn (lineRecordCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (HexFile, EveryByteValueInBothCases)
    {
        std::string lower = ":", upper = ":";
        // Two digits and the terminating zero written by snprintf.
        char pair[3];

        for (int value = 0; value < 256; ++value)
        {
            std::snprintf (pair, sizeof (pair), "%02x", value);
            lower += pair;
            std::snprintf (pair, sizeof (pair), "%02X", value);
            upper += pair;
        }

        // Each line holds 256 pairs, so this test also needs maxRecordSize to be at least 256.
        Reader reader (lower + "\n" + upper + "\n");
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        for (const auto* name : { "lower", "upper" })
        {
            const auto record = reader.next();
            ASSERT_EQ (record.size(), 256u) << name;

            for (size_t value = 0; value < record.size(); ++value)
                EXPECT_EQ (record[value], value) << name;
        }
    }

    //==============================================================================
    std::string recordLine (size_t pairs)
    {
        // Each pair decodes to 0xAA, which differs from the fill value, so a partial write of a
        // refused record shows up.
        return ":" + std::string (pairs * 2, 'A');
    }

    TEST (HexFile, RecordThatDoesNotFitIsRefusedWhole)
    {
        // 21 bytes (the longest record of the images) against buffers one short and just enough.
        Reader reader (recordLine (21) + "\r\n" + recordLine (21) + "\r\n:00000001ff\r\n");
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        EXPECT_EQ (reader.next (20), Bytes());   // next() checks that nothing was written
        EXPECT_EQ (reader.hexFile.getLinesRead(), 0u);
        EXPECT_FALSE (reader.hexFile.atEnd());

        EXPECT_EQ (reader.next (21), Bytes (21, 0xAA));
        EXPECT_EQ (reader.hexFile.getLinesRead(), 1u);
        // Five bytes is exactly the length of the end-of-file record, so a capacity equal to the
        // record must be accepted.
        EXPECT_EQ (reader.next (5), smallImageRecords.back());
    }

    TEST (HexFile, LineLongerThanAnyRecordIsRefused)
    {
        // One pair over the limit, then exactly at it. The second read succeeds only if the
        // refused line was consumed whole, not resumed midway.
        Reader reader (recordLine (HexFile::maxRecordSize + 1) + "\n" + recordLine (HexFile::maxRecordSize) + "\n");
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        EXPECT_EQ (reader.next().size(), 0u);
        EXPECT_EQ (reader.next().size(), HexFile::maxRecordSize);
        EXPECT_TRUE (reader.hexFile.atEnd());
    }

    TEST (HexFile, ZeroCapacityTakesOnlyEmptyRecords)
    {
        Reader reader (":\n:00\n");
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        // The lone colon needs no room, so it is handed out and counted even with a null buffer.
        // The second line needs one byte, so it is refused: the count stays at 1, but atEnd shows
        // that the line was consumed.
        EXPECT_EQ (reader.hexFile.getNextRecord (nullptr, 0), 0);
        EXPECT_EQ (reader.hexFile.getLinesRead(), 1u);
        EXPECT_EQ (reader.hexFile.getNextRecord (nullptr, 0), 0);
        EXPECT_EQ (reader.hexFile.getLinesRead(), 1u);
        EXPECT_TRUE (reader.hexFile.atEnd());
    }
}
