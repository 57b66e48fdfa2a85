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

    struct Piece
    {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
}

FlashSpan FlashSpan::ofImage (const char* text, size_t size)
{
    HexFile reader;
    reader.openImage (text, size);
    reader.resetFilePointer();

    std::vector<Piece> pieces;
    uint32_t base = 0;
    uint32_t lowest = bootFlashStart;
    uint32_t highest = 0;
    uint8_t record[HexFile::maxRecordSize];

    while (! reader.atEnd())
    {
        const auto recordSize = reader.getNextRecord (record, sizeof (record));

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
        pieces.push_back ({ address, std::vector<uint8_t> (data, data + kept) });
        lowest = std::min (lowest, address);
        highest = std::max (highest, (uint32_t) (address + kept - 1));
    }

    if (pieces.empty())
        return {};

    std::vector<uint8_t> flash ((size_t) (highest - lowest) + 1, erased);

    for (const auto& piece : pieces)
        std::copy (piece.bytes.begin(), piece.bytes.end(), flash.begin() + (std::ptrdiff_t) (piece.address - lowest));

    return { lowest, (uint32_t) flash.size(), crc16 (flash.data(), (uint32_t) flash.size()) };
}
