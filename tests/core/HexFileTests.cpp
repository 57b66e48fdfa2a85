#include "bootloader/core/HexFile.h"
#include "tests/support/IntelHex.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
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
        // Same size, another good record (offset 0x0001): seen only if the text is not copied.
        reader.text.replace (0, 11, ":00000101fe");

        ASSERT_TRUE (reader.hexFile.resetFilePointer());
        EXPECT_EQ (reader.next(), (Bytes { 0x00, 0x00, 0x01, 0x01, 0xFE }));
    }

    //==============================================================================
    /** The one decoder's rules as the reader applies them (IntelHexTests.cpp has their words):
        a line is handed out only when it is a record, and a line refused writes nothing. */
    struct LineRecordCase
    {
        const char* name;
        std::string line;
        Bytes record;   // empty: refused, not counted in linesRead
    };

    void PrintTo (const LineRecordCase& c, std::ostream* os) { *os << c.name; }

    const LineRecordCase lineRecordCases[] = {
        { "lowerCase", ":020000040000fa", { 0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFA } },
        { "mixedCase", ":020000041d00DD", { 0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD } },
        { "startLinearAddress", ":040000051d001000ca", { 0x04, 0x00, 0x00, 0x05, 0x1D, 0x00, 0x10, 0x00, 0xCA } },
        { "emptyDataRecord", ":00001000f0", { 0x00, 0x00, 0x10, 0x00, 0xF0 } },
        // Read leniently these were records; now each breaks a rule.
        { "nonHexDigitWithTheChecksumOfItsLenientReading", ":0200000400G5f5", {} },   // "G5" once read as 0x05
        { "nonHexHigh", ":G5", {} },
        { "spaceInside", ": 1 2", {} },
        { "oddDigitCount", ":00000001ff0", {} },
        { "colonAlone", ":", {} },
        { "tooShort", ":000000ff", {} },
        { "countDisagrees", ":01000001fe", {} },
        { "badChecksum", ":00000001fe", {} },
        { "unknownType", ":00000006fa", {} },
        { "addressRecordOfThreeBytes", ":030000040000fffa", {} },
        { "emptyLine", "", {} },
        { "motorolaRecord", "S00F000068656C6C", {} },
        { "leadingSpace", " :00000001FF", {} },
        { "trailingSpace", ":00000001ff ", {} },
    };

    class RecordFromLine : public ::testing::TestWithParam<LineRecordCase>
    {};

    TEST_P (RecordFromLine, HandsOutOnlyRecords)
    {
        // The line is followed by a good record: whatever it gives, the line must be consumed.
        const auto& c = GetParam();
        Reader reader (c.line + "\r\n:00000001ff\r\n");
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        EXPECT_EQ (reader.next(), c.record);   // next() checks that a refused line wrote nothing
        EXPECT_EQ (reader.hexFile.getLinesRead(), c.record.empty() ? 0u : 1u);
        EXPECT_FALSE (reader.hexFile.atEnd());

        EXPECT_EQ (reader.next(), smallImageRecords.back());
    }

    INSTANTIATE_TEST_SUITE_P (HexFile, RecordFromLine, ::testing::ValuesIn (lineRecordCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (HexFile, EveryByteValueInBothCases)
    {
        // Sixteen data records of 16 bytes hold every byte value once.
        std::string lower;

        for (int first = 0; first < 256; first += 16)
        {
            Bytes values;
            for (int value = first; value < first + 16; ++value)
                values.push_back ((uint8_t) value);
            lower += testhex::line (testhex::data, (uint16_t) first, values);
        }

        auto upper = lower;
        for (auto& c : upper)
            c = (char) std::toupper ((unsigned char) c);

        Reader reader (lower + upper);
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        for (const auto* name : { "lower", "upper" })
        {
            for (int first = 0; first < 256; first += 16)
            {
                const auto record = reader.next();
                ASSERT_EQ (record.size(), 21u) << name << " " << first;

                for (int i = 0; i < 16; ++i)
                    EXPECT_EQ (record[4 + (size_t) i], first + i) << name;
            }
        }

        EXPECT_TRUE (reader.hexFile.atEnd());
    }

    //==============================================================================
    /** A data record with pairs bytes in all (count, offset, type, data, checksum). */
    std::string recordLine (size_t pairs)
    {
        auto text = testhex::line (testhex::data, 0, Bytes (pairs - 5, 0xAA));
        return text.substr (0, text.size() - 2);
    }

    TEST (HexFile, RecordThatDoesNotFitIsRefusedWhole)
    {
        // 21 bytes (the longest record of the images) against buffers one short and just enough.
        const auto record = recordLine (21);
        Reader reader (record + "\r\n" + record + "\r\n:00000001ff\r\n");
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        EXPECT_EQ (reader.next (20), Bytes());   // next() checks that nothing was written
        EXPECT_EQ (reader.hexFile.getLinesRead(), 0u);
        EXPECT_FALSE (reader.hexFile.atEnd());

        const auto handedOut = reader.next (21);
        ASSERT_EQ (handedOut.size(), 21u);
        EXPECT_EQ (Bytes (handedOut.begin() + 4, handedOut.end() - 1), Bytes (16, 0xAA));
        EXPECT_EQ (reader.hexFile.getLinesRead(), 1u);
        EXPECT_EQ (reader.next (5), smallImageRecords.back());
    }

    TEST (HexFile, LineLongerThanAnyRecordIsRefused)
    {
        // The longest record Intel HEX allows, and a line one pair longer.
        const auto longest = recordLine (HexFile::maxRecordSize);
        Reader reader (longest + "00\n" + longest + "\n");
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        EXPECT_EQ (reader.next().size(), 0u);
        EXPECT_EQ (reader.next().size(), HexFile::maxRecordSize);
        EXPECT_TRUE (reader.hexFile.atEnd());
    }

    TEST (HexFile, ZeroCapacityTakesNothing)
    {
        Reader reader (":00000001ff\n:00000001ff\n");
        ASSERT_TRUE (reader.hexFile.resetFilePointer());

        EXPECT_EQ (reader.hexFile.getNextRecord (nullptr, 0), 0);
        EXPECT_EQ (reader.hexFile.getLinesRead(), 0u);
        EXPECT_FALSE (reader.hexFile.atEnd());
        EXPECT_EQ (reader.next (5), smallImageRecords.back());
        EXPECT_TRUE (reader.hexFile.atEnd());
    }
}
