/*
 * Checks the embedded firmware images, which are Intel HEX texts, against one row of expected
 * figures each. The text is split into lines, each line is parsed into a record, and the extended
 * linear address seen last is carried along so that every record knows its full address. The tests
 * then look at the same records from several sides: text form, checksums, counts, overlaps, the
 * placing of address records, and the order of the memory regions. Parsing does not stop at a bad
 * line but marks the record, so that one test can name the line. The figures in a row depend on
 * each other and have to be changed together.
 */
#include "ResourceBytes.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
    using namespace resourcetest;

    constexpr int dataType = 0x00;
    constexpr int endOfFileType = 0x01;
    constexpr int extendedLinearAddressType = 0x04;
    constexpr int fullRecordBytes = 16;
    constexpr uint64_t segmentBytes = 0x10000;
    constexpr uint64_t configWordsStart = 0x1fc02ff0;
    // Splits the configuration words from the rest: addresses from here upwards are left out when
    // the highest address is worked out.
    constexpr uint64_t configLimit = 0x1fc00000;
    constexpr uint64_t programStart = 0x1d00a490;

    struct ImageCase
    {
        const char* name;
        const char* data;
        int size;
        size_t lines;
        int dataRecords;
        // Holds just the sizes that differ from 16. For the first image 17 + 69 + 20 = 106 records
        // are short, the other 7036 are full, and 7036 * 16 + 17 * 4 + 69 * 8 + 20 * 12 gives its
        // 113436 data bytes.
        std::map<size_t, int> shortRecords;   // data bytes -> records
        int extendedAddressRecords;
        int64_t dataBytes;
        uint64_t highestAddress;
        std::set<uint32_t> upperAddresses;
        // The first program run goes from 0x1d00a490 to 0x1d025c17 and so passes 0x1d010000 and
        // 0x1d020000, which makes 2.
        int crossings;   // 64 KiB lines inside the program run
    };

    void PrintTo (const ImageCase& c, std::ostream* os) { *os << c.name; }

    const ImageCase images[] = {
        { "Ostrel", BinaryData::VH_OC_firmware_1_91_hex, BinaryData::VH_OC_firmware_1_91_hexSize, 7389, 7142, { { 4, 17 }, { 8, 69 }, { 12, 20 } }, 246, 113436, 0x1d025c17, { 0x1fc0, 0x1d00, 0x1d01, 0x1d02 }, 2 },
        { "Tarvik", BinaryData::VH_TC_firmware_1_81_hex, BinaryData::VH_TC_firmware_1_81_hexSize, 14059, 13809, { { 4, 16 }, { 8, 71 }, { 12, 19 } }, 249, 220108, 0x1d03fcc7, { 0x1fc0, 0x1d00, 0x1d01, 0x1d02, 0x1d03 }, 3 },
    };

    struct Record
    {
        // A view into the parsed text, so the text has to outlive the record.
        std::string_view line;
        bool wellFormed = false;   // digits, byte count and checksum all right
        int type = -1;
        uint32_t offset = 0;
        std::vector<uint8_t> data;
        uint32_t upper = 0;     // extended linear address in force
        uint64_t address = 0;   // linear address of the first data byte

        // One past the last data byte. It is a plain sum in 64 bits, so a record may reach over a
        // 64 KiB line without wrapping.
        uint64_t end() const { return address + data.size(); }
    };

    int hexDigit (char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;   // upper-case digits are not part of the form
    }

    // A line that is too short, has an even length or holds a bad digit comes back with type -1
    // and no data. A line with a wrong byte count or checksum still gets its type, data and
    // address, and only wellFormed tells it apart.
    Record parse (std::string_view line, uint32_t upper)
    {
        Record record;
        record.line = line;
        record.upper = upper;

        // The shortest record has a colon and five bytes: count, two of offset, type and checksum,
        // which makes 11 characters. Colon plus digit pairs is always an odd length, and this also
        // keeps line[i + 1] in range below.
        if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0)
            return record;

        std::vector<uint8_t> bytes;

        for (size_t i = 1; i < line.size(); i += 2)
        {
            const auto high = hexDigit (line[i]), low = hexDigit (line[i + 1]);

            if (high < 0 || low < 0)
                return record;

            bytes.push_back (static_cast<uint8_t> (high * 16 + low));
        }

        unsigned sum = 0;

        for (auto b : bytes)
            sum += b;

        record.type = bytes[3];
        record.offset = static_cast<uint32_t> (bytes[1] << 8 | bytes[2]);
        record.data.assign (bytes.begin() + 4, bytes.end() - 1);
        record.address = uint64_t { upper } * segmentBytes + record.offset;
        // The count byte leaves out the five framing bytes, and all bytes with the checksum must
        // add up to 0 modulo 256. For :020000040000fa there are 7 = 2 + 5 bytes, and 0x02 + 0x04 +
        // 0xfa = 0x100.
        record.wellFormed = bytes[0] + 5u == bytes.size() && (sum & 0xff) == 0;
        return record;
    }

    /** Every line as a record, with the extended linear address that applies to it. */
    std::vector<Record> parseImage (std::string_view text)
    {
        std::vector<Record> records;
        uint32_t upper = 0;

        for (auto line : splitLines (text))
        {
            records.push_back (parse (line, upper));
            const auto& r = records.back();

            // The new address counts from the next record on, so an address record itself carries
            // the one that was in force before it. It stays in force until another address record
            // replaces it.
            if (r.type == extendedLinearAddressType && r.data.size() == 2)
                upper = static_cast<uint32_t> (r.data[0] << 8 | r.data[1]);
        }

        return records;
    }

    // Reads two data bytes without looking at the size, so the caller must pass a record that has
    // them.
    uint32_t elaValue (const Record& r) { return static_cast<uint32_t> (r.data[0] << 8 | r.data[1]); }

    class FirmwareImage : public ::testing::TestWithParam<ImageCase>
    {
    protected:
        std::string_view text() const { return bytesOf (GetParam().data, GetParam().size); }
        std::vector<Record> records() const { return parseImage (text()); }

        // Keeps the order of the file, which the region test relies on; a test that needs address
        // order sorts its own copy.
        std::vector<Record> dataRecords() const
        {
            auto all = records();
            std::vector<Record> data;
            std::copy_if (all.begin(), all.end(), std::back_inserter (data),
                          [] (const Record& r) { return r.type == dataType; });
            return data;
        }
    };

    TEST_P (FirmwareImage, TextHasTheCatalogueForm)
    {
        const auto t = text();
        const auto& c = GetParam();
        ASSERT_EQ (t.size(), static_cast<size_t> (c.size));

        // Every line, the last included, ends in CR LF; nothing else is a line break.
        EXPECT_EQ (t.substr (t.size() - 2), "\r\n");
        // Equal counts of CR and LF, together with the ban on empty lines and on other characters,
        // tie the breaks to the number of lines.
        EXPECT_EQ (static_cast<size_t> (std::count (t.begin(), t.end(), '\n')), c.lines);
        EXPECT_EQ (static_cast<size_t> (std::count (t.begin(), t.end(), '\r')), c.lines);
        EXPECT_EQ (t.find ("\r\n\r\n"), std::string_view::npos) << "empty line";
        EXPECT_EQ (t.find_first_not_of (":0123456789abcdef\r\n"), std::string_view::npos);

        const auto lines = splitLines (t);
        ASSERT_EQ (lines.size(), c.lines);
        EXPECT_EQ (lines.front(), ":020000040000fa");
        EXPECT_EQ (lines.back(), ":00000001ff");
    }

    TEST_P (FirmwareImage, EveryRecordIsWellFormed)
    {
        const auto all = records();

        for (size_t i = 0; i < all.size(); ++i)
        {
            const auto& r = all[i];
            ASSERT_TRUE (r.wellFormed) << "line " << i + 1 << ": " << r.line;
            // The end record is accepted in the last place only, so one in the middle of the image
            // fails here.
            ASSERT_TRUE (r.type == dataType || r.type == extendedLinearAddressType || (r.type == endOfFileType && i + 1 == all.size()))
                << "line " << i + 1 << ": " << r.line;

            if (r.type == extendedLinearAddressType)
            {
                ASSERT_EQ (r.data.size(), 2u) << "line " << i + 1;
                ASSERT_EQ (r.offset, 0u) << "line " << i + 1;
            }
        }

        EXPECT_EQ (all.back().type, endOfFileType);
    }

    TEST_P (FirmwareImage, RecordCountsAndDataBytesMatchTheCatalogue)
    {
        const auto& c = GetParam();
        const auto all = records();
        std::map<size_t, int> shortRecords;
        int data = 0, extended = 0;
        int64_t bytes = 0;

        for (const auto& r : all)
        {
            if (r.type == extendedLinearAddressType)
                ++extended;

            if (r.type != dataType)
                continue;

            ++data;
            bytes += static_cast<int64_t> (r.data.size());

            // Any size other than 16 is counted, longer ones included, so an unexpected size shows
            // up as an extra key in the map comparison.
            if (r.data.size() != fullRecordBytes)
                ++shortRecords[r.data.size()];
        }

        EXPECT_EQ (data, c.dataRecords);
        EXPECT_EQ (shortRecords, c.shortRecords);
        EXPECT_EQ (extended, c.extendedAddressRecords);
        EXPECT_EQ (bytes, c.dataBytes);
    }

    TEST_P (FirmwareImage, NoByteIsWrittenTwiceAndTheHighestAddressHolds)
    {
        auto data = dataRecords();
        std::sort (data.begin(), data.end(),
                   [] (const Record& a, const Record& b) { return a.address < b.address; });

        // After sorting by address it is enough to compare neighbours: if each record ends at or
        // before the start of the next, no two can overlap. Gaps are allowed.
        for (size_t i = 1; i < data.size(); ++i)
            ASSERT_LE (data[i - 1].end(), data[i].address) << "overlap at " << std::hex << data[i].address;

        uint64_t highest = 0;
        std::set<uint32_t> uppers;

        for (const auto& r : data)
        {
            // Taken from data records alone, so the 0x0000 that opens each address pair does not
            // get into the set.
            uppers.insert (r.upper);

            // Without this limit the configuration words, which end at 0x1fc02fff, would hide the
            // end of the program.
            if (r.address < configLimit)
                highest = std::max (highest, r.end() - 1);
        }

        EXPECT_EQ (highest, GetParam().highestAddress);
        EXPECT_EQ (uppers, GetParam().upperAddresses);
    }

    TEST_P (FirmwareImage, ExtendedAddressesComeInPairsExceptWhereARunCrosses64KiB)
    {
        const auto all = records();
        int pairs = 0, singles = 0;

        // Stops one short of the end so that all[i + 1] exists in the whole loop body.
        for (size_t i = 0; i + 1 < all.size(); ++i)
        {
            if (all[i].type != extendedLinearAddressType)
                continue;

            if (elaValue (all[i]) == 0)
            {
                // 0x0000 first, then at once the upper address, then data under it.
                ASSERT_EQ (all[i + 1].type, extendedLinearAddressType) << "line " << i + 1;
                ASSERT_NE (elaValue (all[i + 1]), 0u) << "line " << i + 2;
                ASSERT_LT (i + 2, all.size());
                ASSERT_EQ (all[i + 2].type, dataType) << "line " << i + 3;
                ++pairs;
                // Steps over the second half of the pair; otherwise the next round would take it
                // for a single one and fail, as no data record stands before it.
                ++i;
                continue;
            }

            // A single one stands between two data records of one contiguous run.
            ASSERT_GT (i, 0u);
            const auto& before = all[i - 1];
            const auto& after = all[i + 1];
            ASSERT_EQ (before.type, dataType) << "line " << i + 1;
            ASSERT_EQ (after.type, dataType) << "line " << i + 1;
            // The run goes on in the next 64 KiB, so the upper half rises by exactly one and the
            // data continues at the byte where the record before it ended.
            EXPECT_EQ (elaValue (all[i]), before.upper + 1) << "line " << i + 1;
            EXPECT_EQ (after.address, before.end()) << "line " << i + 1;
            ++singles;
        }

        EXPECT_EQ (singles, GetParam().crossings);
        // Each pair counts as two records: 246 with 2 crossings leaves 122 pairs, 249 with 3
        // leaves 123.
        EXPECT_EQ (2 * pairs + singles, GetParam().extendedAddressRecords);
    }

    TEST_P (FirmwareImage, RegionsFollowInTheCatalogueOrder)
    {
        struct Run
        {
            uint64_t start, length;
        };

        // The order is that of the file and not of the addresses; the run at 0x1d009180 comes
        // after the one at 0x1d00a380.
        std::vector<Run> expected { { configWordsStart, 16 }, { 0x1d00a000, 500 }, { 0x1d00a380, 16 }, { 0x1d009180, 16 } };

        // Gives 46 runs of 8 bytes, the last at 0x1d0097a0. The 24 bytes between them stay
        // unwritten, so they do not merge.
        for (uint64_t vector = 0x1d009200; vector < 0x1d0097a8; vector += 0x20)
            expected.push_back ({ vector, 8 });

        // The highest address is inclusive, hence the + 1: 0x1d025c18 - 0x1d00a490 = 0x1b788 bytes
        // for the first image.
        expected.push_back ({ programStart, GetParam().highestAddress + 1 - programStart });

        // Consecutive records that continue each other form one run.
        std::vector<Run> found;

        for (const auto& r : dataRecords())
        {
            if (! found.empty() && found.back().start + found.back().length == r.address)
                found.back().length += r.data.size();
            else
                found.push_back ({ r.address, r.data.size() });
        }

        ASSERT_EQ (found.size(), expected.size());

        for (size_t i = 0; i < found.size(); ++i)
        {
            EXPECT_EQ (found[i].start, expected[i].start) << "run " << i;
            EXPECT_EQ (found[i].length, expected[i].length) << "run " << i;
        }

        // The configuration words are four records of one word each, under 0x1FC0.
        const auto data = dataRecords();

        // Indexing is in range here, because the run count asserted above needs far more than four
        // data records.
        for (size_t i = 0; i < 4; ++i)
        {
            EXPECT_EQ (data[i].upper, 0x1fc0u);
            EXPECT_EQ (data[i].address, configWordsStart + 4 * i);
            EXPECT_EQ (data[i].data.size(), 4u);
        }
    }

    INSTANTIATE_TEST_SUITE_P (Catalogue, FirmwareImage, ::testing::ValuesIn (images),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (TarvikImage, RecordAt0xFFF8CrossesInto0x1D03)
    {
        const auto all = parseImage (bytesOf (BinaryData::VH_TC_firmware_1_81_hex,
                                              BinaryData::VH_TC_firmware_1_81_hexSize));
        const auto crossing = std::find_if (all.begin(), all.end(), [] (const Record& r) {
            return r.type == dataType && r.upper == 0x1d02 && r.offset == 0xfff8;
        });

        ASSERT_NE (crossing, all.end());
        // The two records after the crossing one are read below, so at least three must be left.
        ASSERT_GE (std::distance (crossing, all.end()), 3);
        EXPECT_EQ (crossing->data.size(), 16u);
        EXPECT_EQ (crossing->address, 0x1d02fff8u);
        EXPECT_EQ (crossing->end() - 1, 0x1d030007u);   // linear, no wrap at 64 KiB

        const auto& next = *(crossing + 1);
        const auto& following = *(crossing + 2);
        EXPECT_EQ (next.line, ":020000041d03da");
        EXPECT_EQ (following.type, dataType);
        // 0x1d03 with offset 0x0008 is 0x1d030008, the byte right after the crossing record's last
        // one.
        EXPECT_EQ (following.upper, 0x1d03u);
        EXPECT_EQ (following.offset, 0x0008u);
    }

    // Code that reads these texts as C strings would stop at a zero byte and lose the rest.
    TEST (ResourceTexts, ContainNoZeroByte)
    {
        const std::pair<const char*, int> texts[] = {
            { BinaryData::VH_OC_firmware_1_91_hex, BinaryData::VH_OC_firmware_1_91_hexSize },
            { BinaryData::VH_TC_firmware_1_81_hex, BinaryData::VH_TC_firmware_1_81_hexSize },
            { BinaryData::VH_OC_changelog_txt, BinaryData::VH_OC_changelog_txtSize },
            { BinaryData::VH_TC_changelog_txt, BinaryData::VH_TC_changelog_txtSize },
        };

        for (const auto& [data, size] : texts)
            EXPECT_EQ (bytesOf (data, size).find ('\0'), std::string_view::npos);
    }
}
