#include "bootloader/core/FlashSpan.h"

#include "bootloader/core/FrameCodec.h"
#include "bootloader/core/HexFile.h"

#include <algorithm>
#include <vector>

namespace
{
    // Intel HEX record layout: count, address high, address low, type, data, checksum.
    constexpr size_t countByte = 0;
    constexpr size_t typeByte = 3;
    constexpr size_t headerSize = 4;
    constexpr size_t overhead = 5;

    constexpr uint8_t dataRecord = 0x00;
    constexpr uint8_t endOfFileRecord = 0x01;
    constexpr uint8_t segmentAddressRecord = 0x02;
    constexpr uint8_t linearAddressRecord = 0x04;
    constexpr size_t addressRecordSize = 2;
    constexpr int linearShift = 16;
    constexpr int segmentShift = 4;

    constexpr uint8_t erased = 0xFF;

    bool isWellFormed (const uint8_t* record, uint16_t size) noexcept
    {
        if (size < overhead || size != overhead + record[countByte])
            return false;

        uint8_t sum = 0;

        for (uint16_t i = 0; i < size; ++i)
            sum = (uint8_t) (sum + record[i]);

        return sum == 0;
    }

    bool isLineEnd (char c) noexcept { return c == '\n' || c == '\r' || c == '\0'; }

    /** The bytes a record line's digit pairs encode, or 0 when the line is no record: no ':'
        first, a character that is no hex digit, an odd digit or too many. */
    uint16_t recordOf (const char* line, size_t length, uint8_t* record) noexcept
    {
        if (length < 1 || line[0] != ':' || (length - 1) % 2 != 0 || (length - 1) / 2 > HexFile::maxRecordSize)
            return 0;

        for (size_t i = 1; i < length; i += 2)
        {
            const auto high = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (uint8_t) line[i]);
            const auto low = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (uint8_t) line[i + 1]);

            if (high < 0 || low < 0)
                return 0;

            record[i / 2] = (uint8_t) ((high << 4) | low);
        }

        return (uint16_t) ((length - 1) / 2);
    }

    /** A data record's bytes, kept in one pool for all records. */
    struct Piece
    {
        uint32_t address;
        size_t from, length;
    };
}

FlashSpan FlashSpan::ofImage (const char* text, size_t size)
{
    std::vector<Piece> pieces;
    std::vector<uint8_t> pool;
    uint32_t base = 0;
    uint32_t lowest = bootFlashStart;
    uint32_t highest = 0;
    uint8_t record[HexFile::maxRecordSize];

    // Straight over the text rather than through HexFile's lines: this runs once per update
    // while the unit erases, and the reader's strings would take ten times as long.
    for (size_t at = 0; at < size;)
    {
        const auto lineEnd = std::find_if (text + at, text + size, isLineEnd) - text;
        const auto recordSize = recordOf (text + at, (size_t) lineEnd - at, record);
        at = (size_t) lineEnd + 1;

        if (! isWellFormed (record, recordSize))
            continue;

        const auto type = record[typeByte];
        const auto* data = record + headerSize;
        const size_t dataSize = record[countByte];

        if (type == endOfFileRecord)
            break;

        if ((type == linearAddressRecord || type == segmentAddressRecord) && dataSize == addressRecordSize)
        {
            const auto value = (uint32_t) ((data[0] << 8) | data[1]);
            base = value << (type == linearAddressRecord ? linearShift : segmentShift);
            continue;
        }

        if (type != dataRecord || dataSize == 0)
            continue;

        const auto address = base + (uint32_t) ((record[1] << 8) | record[2]);

        if (address >= bootFlashStart)
            continue;

        // A record that runs into the boot flash keeps only what lies below it.
        const auto kept = (size_t) std::min<uint64_t> (dataSize, (uint64_t) bootFlashStart - address);
        pieces.push_back ({ address, pool.size(), kept });
        pool.insert (pool.end(), data, data + kept);
        lowest = std::min (lowest, address);
        highest = std::max (highest, (uint32_t) (address + kept - 1));
    }

    if (pieces.empty())
        return {};

    std::vector<uint8_t> flash ((size_t) (highest - lowest) + 1, erased);

    for (const auto& piece : pieces)
        std::copy_n (pool.begin() + (std::ptrdiff_t) piece.from, piece.length, flash.begin() + (std::ptrdiff_t) (piece.address - lowest));

    return { lowest, (uint32_t) flash.size(), crc16 (flash.data(), (uint32_t) flash.size()) };
}
