/*
 * Turns Intel HEX text into an address-to-byte map and builds single record lines in the same
 * format. Reading splits the text into lines, decodes each one's digit pairs, checks the sum and
 * places data bytes at the running base address plus the record's offset. Lines that cannot be
 * records are set aside, so reading carries on past them.
 */
#include "tests/support/IntelHex.h"

#include <cstdio>

namespace testhex
{
    namespace
    {
        int digit (char c)
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        }

        Bytes decode (std::string_view digits)
        {
            Bytes bytes;

            for (size_t i = 0; i + 1 < digits.size(); i += 2)
                bytes.push_back ((uint8_t) (digit (digits[i]) * 16 + digit (digits[i + 1])));

            return bytes;
        }

        // CR LF counts as one line end, and a final line end adds no empty line after it. The
        // views point into text, which must outlive them.
        std::vector<std::string_view> splitLines (std::string_view text)
        {
            std::vector<std::string_view> lines;
            size_t start = 0;

            for (size_t i = 0; i < text.size(); ++i)
            {
                if (text[i] != '\r' && text[i] != '\n')
                    continue;

                lines.push_back (text.substr (start, i - start));

                if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;

                start = i + 1;
            }

            if (start < text.size())
                lines.push_back (text.substr (start));

            return lines;
        }
    }

    Image read (std::string_view text)
    {
        Image image;
        uint32_t base = 0;

        for (const auto lineText : splitLines (text))
        {
            ++image.lines;

            if (lineText.empty() || lineText[0] != ':')
            {
                image.notRecords.emplace_back (lineText);
                continue;
            }

            Record record;
            record.bytes = decode (lineText.substr (1));

            // Count, two offset bytes, type and checksum make five; payload() and type() rely on
            // at least that many.
            if (record.bytes.size() < 5)
            {
                image.notRecords.emplace_back (lineText);
                continue;
            }

            uint8_t sum = 0;
            for (auto byte : record.bytes)
                sum = (uint8_t) (sum + byte);

            // A record's bytes, checksum included, add up to 0 modulo 256. A mismatch is only
            // noted here: the record is still kept and applied.
            record.checksumOk = sum == 0;
            const auto offset = (uint32_t) (record.bytes[1] << 8 | record.bytes[2]);
            const auto payload = record.payload();

            // The base holds until the next address record: payload 1d 01 gives 0x1d010000, so
            // offset 0x0020 lands at 0x1d010020.
            if (record.type() == extendedLinearAddress && payload.size() == 2)
                base = (uint32_t) (payload[0] << 8 | payload[1]) << 16;
            else if (record.type() == extendedSegmentAddress && payload.size() == 2)
                base = (uint32_t) (payload[0] << 8 | payload[1]) << 4;
            else if (record.type() == data)
            {
                record.address = base + offset;

                for (size_t i = 0; i < payload.size(); ++i)
                    if (! image.flash.emplace (record.address + (uint32_t) i, payload[i]).second)
                        ++image.bytesPlacedTwice;
            }

            image.records.push_back (std::move (record));
        }

        return image;
    }

    std::string line (uint8_t type, uint16_t offset, const Bytes& payload)
    {
        Bytes bytes { (uint8_t) payload.size(), (uint8_t) (offset >> 8), (uint8_t) offset, type };
        bytes.insert (bytes.end(), payload.begin(), payload.end());

        uint8_t sum = 0;
        for (auto byte : bytes)
            sum = (uint8_t) (sum + byte);

        // The two's complement brings the sum to 0: for the end record 00 00 00 01 it is ff,
        // giving ":00000001ff".
        bytes.push_back ((uint8_t) -sum);
        std::string text = ":";

        for (auto byte : bytes)
        {
            char pair[3];
            std::snprintf (pair, sizeof (pair), "%02x", byte);
            text += pair;
        }

        return text + "\r\n";
    }

    std::string endOfFileLine()
    {
        return line (endOfFile, 0, {});
    }
}
