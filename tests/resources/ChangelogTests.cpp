/*
 * Checks the embedded changelog texts against one row of expected values each, first as bytes and
 * then as a structure. One test walks the raw characters and measures the lines; the other cuts
 * the lines into blocks, sorts these into dated entries, undated entries and free paragraphs, and
 * compares neighbouring entries. Both read the text through the fixture, which puts a view over
 * the bytes of the current row. Line count, longest line and newest version are compared exactly,
 * so a changed text needs a changed row.
 */
#include "ResourceBytes.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace
{
    using namespace resourcetest;

    struct ChangelogCase
    {
        const char* name;
        const char* data;
        int size;
        size_t lines;
        size_t longestLine;
        const char* model;
        // The groups must keep this order, because the sortable date is put together from groups
        // 4, 3 and 2.
        const char* datedHeader;     // groups: version, day, month, year
        const char* undatedHeader;   // group: version; null when every entry has a date
        size_t undatedEntries;       // the oldest ones
        size_t freeParagraphs;
        const char* newestVersion;   // the firmware that is compiled in
    };

    // GoogleTest finds this by argument-dependent lookup and prints the name for a failing case;
    // without it the struct would be dumped as raw bytes.
    void PrintTo (const ChangelogCase& c, std::ostream* os) { *os << c.name; }

    const ChangelogCase changelogs[] = {
        { "Ostrel", BinaryData::VH_OC_changelog_txt, BinaryData::VH_OC_changelog_txtSize, 22, 229,
          "Ostrel", R"(\* version (\d+\.\d+) - (\d\d)/(\d\d)/(\d{4}))", nullptr, 0, 1, "1.91" },
        { "Tarvik", BinaryData::VH_TC_changelog_txt, BinaryData::VH_TC_changelog_txtSize, 19, 152,
          "Tarvik", R"(\* version (\d+\.\d+) \((\d\d)/(\d\d)/(\d{4})\):)", R"(\* version (\d+\.\d+):)",
          2, 0, "1.81" },
    };

    struct Entry
    {
        std::string version;
        std::string date;   // YYYYMMDD, empty when undated
    };

    class Changelog : public ::testing::TestWithParam<ChangelogCase>
    {
    protected:
        std::string_view text() const { return bytesOf (GetParam().data, GetParam().size); }
    };

    TEST_P (Changelog, IsPlainAsciiWithCrLfBetweenLines)
    {
        const auto& c = GetParam();
        const auto t = text();
        ASSERT_EQ (t.size(), static_cast<size_t> (c.size));

        // CR is checked forwards and LF backwards, so a lone one of either kind fails. A tab fails
        // as well, since 0x09 lies below 0x20.
        for (size_t i = 0; i < t.size(); ++i)
        {
            const auto ch = static_cast<unsigned char> (t[i]);

            if (ch == '\r')
                ASSERT_TRUE (i + 1 < t.size() && t[i + 1] == '\n') << "lone CR at " << i;
            else if (ch == '\n')
                ASSERT_TRUE (i > 0 && t[i - 1] == '\r') << "lone LF at " << i;
            else
                ASSERT_TRUE (ch >= 0x20 && ch < 0x7f) << "byte " << int (ch) << " at " << i;
        }

        EXPECT_NE (t.back(), '\n') << "line break after the last line";

        const auto lines = splitLines (t);
        EXPECT_EQ (lines.size(), c.lines);

        size_t longest = 0;

        for (auto line : lines)
            longest = std::max (longest, line.size());

        EXPECT_EQ (longest, c.longestLine);
    }

    TEST_P (Changelog, HasHeaderThenEntriesNewestFirst)
    {
        const auto& c = GetParam();
        const auto lines = splitLines (text());
        ASSERT_GE (lines.size(), 4u);

        const std::string first (lines[0]);
        EXPECT_NE (first.find ("Varnholt"), std::string::npos) << first;
        EXPECT_NE (first.find (c.model), std::string::npos) << first;
        EXPECT_EQ (first.back(), ':');
        EXPECT_TRUE (lines[1].empty());

        // The rest are blocks separated by exactly one empty line.
        std::vector<std::vector<std::string>> blocks (1);

        // An empty line opens a new block. The first block starts out empty, so an empty third
        // line of the text already counts as a second empty line and fails.
        for (size_t i = 2; i < lines.size(); ++i)
        {
            if (lines[i].empty())
            {
                ASSERT_FALSE (blocks.back().empty()) << "two empty lines before line " << i + 1;
                blocks.emplace_back();
            }
            else
            {
                blocks.back().emplace_back (lines[i]);
            }
        }

        ASSERT_FALSE (blocks.back().empty()) << "empty last line";

        const std::regex dated (c.datedHeader);
        // The fallback pattern can match only an empty string, and blocks hold no empty lines, so
        // without an undated pattern an undated header ends up as a failure.
        const std::regex undated (c.undatedHeader != nullptr ? c.undatedHeader : "$^");
        std::vector<Entry> entries;
        size_t paragraphs = 0;

        for (size_t b = 0; b < blocks.size(); ++b)
        {
            const auto& block = blocks[b];
            std::smatch match;

            if (block.size() == 1 && block[0].rfind ("* ", 0) != 0 && block[0].rfind ("- ", 0) != 0)
            {
                // The free paragraph stands between two entries.
                EXPECT_TRUE (b > 0 && b + 1 < blocks.size()) << block[0];
                ++paragraphs;
                continue;
            }

            // The date is turned round to year, month, day so that comparing strings compares
            // days: 05/11/2020 becomes 20201105.
            if (std::regex_match (block[0], match, dated))
                entries.push_back ({ match[1], std::string (match[4]) + std::string (match[3]) + std::string (match[2]) });
            else if (std::regex_match (block[0], match, undated))
                entries.push_back ({ match[1], {} });
            else
                ADD_FAILURE() << "not an entry header: " << block[0];

            ASSERT_GE (block.size(), 2u) << "entry without changes: " << block[0];

            for (size_t i = 1; i < block.size(); ++i)
                EXPECT_EQ (block[i].rfind ("- ", 0), 0u) << block[i];
        }

        EXPECT_EQ (paragraphs, c.freeParagraphs);
        ASSERT_FALSE (entries.empty());
        EXPECT_EQ (entries.front().version, c.newestVersion);

        for (size_t i = 0; i < entries.size(); ++i)
        {
            // Marks the last undatedEntries positions: with 5 entries and 2 undated ones, indices
            // 3 and 4 give 3 + 2 >= 5 and 4 + 2 >= 5.
            const bool shouldBeUndated = i + c.undatedEntries >= entries.size();
            EXPECT_EQ (entries[i].date.empty(), shouldBeUndated) << "version " << entries[i].version;

            if (i == 0)
                continue;

            // Versions compare as decimal numbers and must fall strictly, so a repeated version
            // fails.
            EXPECT_GT (std::stod (entries[i - 1].version), std::stod (entries[i].version));

            if (! entries[i].date.empty())
            {
                // Strictly later, so two entries of the same day fail, and so does a dated entry
                // right below an undated one.
                EXPECT_GT (entries[i - 1].date, entries[i].date) << "version " << entries[i].version;
            }
        }
    }

    INSTANTIATE_TEST_SUITE_P (Catalogue, Changelog, ::testing::ValuesIn (changelogs),
                              [] (const auto& info) { return std::string (info.param.name); });
}
