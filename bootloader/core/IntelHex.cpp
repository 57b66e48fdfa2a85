#include "bootloader/core/IntelHex.h"

#include "bootloader/core/FrameCodec.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace IntelHex
{
    namespace
    {
        constexpr char recordStart = ':';

        int hexValue (char c) noexcept
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        }

        bool isLineEnd (char c) noexcept { return c == '\n' || c == '\r' || c == '\0'; }

        /** The data bytes a record of the type must hold; -1 for any number (data records). */
        int requiredDataSize (uint8_t type) noexcept
        {
            if (type == dataType)
                return -1;
            if (type == endOfFileType)
                return 0;
            return (int) (setsBase (type) ? addressValueSize : startAddressValueSize);
        }

        juce::String hexByte (uint8_t value) { return "0x" + juce::String::toHexString (value).paddedLeft ('0', 2).toUpperCase(); }
    }

    Line lineAt (const char* text, size_t size, size_t from) noexcept
    {
        Line line;
        line.begin = from;
        line.end = from;

        while (line.end < size && ! isLineEnd (text[line.end]))
            ++line.end;

        line.next = line.end < size ? line.end + 1 : size;

        // CR LF is one line end; LF CR and CR CR LF are two.
        if (line.end < size && text[line.end] == '\r' && line.next < size && text[line.next] == '\n')
            ++line.next;

        return line;
    }

    Decoded decodeLine (const char* line, size_t length, uint8_t* record) noexcept
    {
        Decoded result;
        const auto fail = [&result] (LineFault fault, uint8_t detail = 0) {
            result.fault = fault;
            result.detail = detail;
            return result;
        };

        if (length == 0)
            return fail (LineFault::empty);

        if (line[0] != recordStart)
            return fail (LineFault::noStart);

        const auto* digits = line + 1;
        const auto digitCount = length - 1;

        for (size_t i = 0; i < digitCount; ++i)
            if (hexValue (digits[i]) < 0)
                return fail (LineFault::notHexDigit, (uint8_t) digits[i]);

        if (digitCount % 2 != 0)
            return fail (LineFault::oddDigits);

        const auto pairs = digitCount / 2;

        if (pairs < overhead)
            return fail (LineFault::tooShort);

        if (pairs > maxRecordSize)
            return fail (LineFault::tooLong);

        uint8_t sum = 0;

        for (size_t i = 0; i < pairs; ++i)
        {
            record[i] = (uint8_t) ((hexValue (digits[2 * i]) << 4) | hexValue (digits[2 * i + 1]));
            sum = (uint8_t) (sum + record[i]);
        }

        result.size = (uint16_t) pairs;
        const auto type = record[typeIndex];

        if (pairs != overhead + record[countIndex])
            return fail (LineFault::countDisagrees, record[countIndex]);

        if (sum != 0)
            return fail (LineFault::badChecksum);

        if (type > startLinearAddressType)
            return fail (LineFault::unknownType, type);

        const auto required = requiredDataSize (type);

        if (required >= 0 && required != record[countIndex])
            return fail (LineFault::wrongSize, type);

        return result;
    }

    juce::String describe (const Decoded& decoded)
    {
        switch (decoded.fault)
        {
            case LineFault::none: return {};
            case LineFault::empty: return "it is empty";
            case LineFault::noStart: return "it does not begin with ':'";
            case LineFault::notHexDigit:
            {
                const auto c = decoded.detail;

                if (c == ' ')
                    return "a space is not a hex digit";
                if (c > ' ' && c < 0x7f)
                    return "'" + juce::String::charToString ((juce::juce_wchar) c) + "' is not a hex digit";
                return "the byte " + hexByte (c) + " is not a hex digit";
            }
            case LineFault::oddDigits: return "it has an odd number of digits";
            case LineFault::tooShort: return "it is too short for a record";
            case LineFault::tooLong: return "it is longer than any record";
            case LineFault::countDisagrees:
                return "its count byte says " + juce::String (decoded.detail) + ", but it holds " + juce::String ((int) decoded.size - (int) overhead) + " data bytes";
            case LineFault::badChecksum: return "its checksum does not add up";
            case LineFault::unknownType: return "record type " + hexByte (decoded.detail) + " is unknown";
            case LineFault::wrongSize:
                return "record type " + hexByte (decoded.detail) + " takes " + juce::String (requiredDataSize (decoded.detail)) + " data bytes, not " + juce::String ((int) decoded.size - (int) overhead);
        }

        return {};
    }
}

//==============================================================================
namespace
{
    using namespace IntelHex;

    constexpr uint64_t addressSpace = uint64_t (1) << 32;
    constexpr uint8_t erased = 0xFF;

    /** The addresses written so far, as runs of adjacent bytes, keyed by their first address:
        the images write a few dozen runs, whatever their number of records. */
    class WrittenBytes
    {
    public:
        /** Marks [start, end) written; returns the first of them written already (and marks
            nothing then). */
        std::optional<uint64_t> claim (uint64_t start, uint64_t end)
        {
            auto next = runs.upper_bound (start);
            const auto previous = next == runs.begin() ? runs.end() : std::prev (next);

            if (previous != runs.end() && previous->second > start)
                return start;

            if (next != runs.end() && next->first < end)
                return next->first;

            auto runEnd = end;

            if (next != runs.end() && next->first == end)
            {
                runEnd = next->second;
                next = runs.erase (next);
            }

            if (previous != runs.end() && previous->second == start)
                previous->second = runEnd;
            else
                runs.emplace_hint (next, start, runEnd);

            return {};
        }

    private:
        std::map<uint64_t, uint64_t> runs;   // first address -> one past the last
    };

    /** A data record's bytes below the boot flash, kept in one pool for all records. */
    struct Piece
    {
        uint32_t address;
        size_t from, length;
    };

    //==============================================================================
    /** What feeding one byte value to the CRC does to its state, as a map over GF(2)^16: the
        CRC is linear, so a run of n bytes is this map's n-th power, taken by squaring. */
    struct CrcStep
    {
        std::array<uint16_t, 16> column {};
        uint16_t constant = 0;

        static CrcStep identity() noexcept
        {
            CrcStep step;
            for (int bit = 0; bit < 16; ++bit)
                step.column[(size_t) bit] = (uint16_t) (1u << bit);
            return step;
        }

        static CrcStep ofByte (uint8_t byte) noexcept
        {
            CrcStep step;
            step.constant = crc16 (&byte, 1, 0);
            for (int bit = 0; bit < 16; ++bit)
                step.column[(size_t) bit] = (uint16_t) (crc16 (&byte, 1, (uint16_t) (1u << bit)) ^ step.constant);
            return step;
        }

        uint16_t linear (uint16_t state) const noexcept
        {
            uint16_t result = 0;
            for (int bit = 0; bit < 16; ++bit)
                if ((state >> bit) & 1)
                    result ^= column[(size_t) bit];
            return result;
        }

        uint16_t operator() (uint16_t state) const noexcept { return (uint16_t) (linear (state) ^ constant); }

        /** This step after first. */
        CrcStep after (const CrcStep& first) const noexcept
        {
            CrcStep step;
            for (size_t bit = 0; bit < 16; ++bit)
                step.column[bit] = linear (first.column[bit]);
            step.constant = (*this) (first.constant);
            return step;
        }
    };

    /** The CRC after count more erased bytes: fed as they are when few, by squaring when many
        (an image may leave almost the whole address space between two records). */
    uint16_t crcAfterErased (uint16_t crc, uint64_t count) noexcept
    {
        static const auto erasedBytes = [] {
            std::array<uint8_t, 4096> bytes;
            bytes.fill (erased);
            return bytes;
        }();

        if (count <= erasedBytes.size())
            return crc16 (erasedBytes.data(), (uint32_t) count, crc);

        auto power = CrcStep::ofByte (erased);
        auto run = CrcStep::identity();

        for (; count > 0; count >>= 1, power = power.after (power))
            if ((count & 1) != 0)
                run = power.after (run);

        return run (crc);
    }

    FlashSpan spanOf (std::vector<Piece>& pieces, const std::vector<uint8_t>& pool) noexcept
    {
        if (pieces.empty())
            return {};

        // No byte is written twice, so in address order the pieces follow one another.
        std::sort (pieces.begin(), pieces.end(), [] (const Piece& a, const Piece& b) { return a.address < b.address; });
        const auto start = pieces.front().address;
        auto next = start;
        uint16_t crc = 0;

        for (const auto& piece : pieces)
        {
            crc = crcAfterErased (crc, piece.address - next);
            crc = crc16 (pool.data() + piece.from, (uint32_t) piece.length, crc);
            next = piece.address + (uint32_t) piece.length;
        }

        return { start, next - start, crc };
    }

    juce::String address (uint64_t value) { return "0x" + juce::String::toHexString ((juce::int64) value).paddedLeft ('0', 8).toUpperCase(); }
}

HexImage HexImage::read (const char* text, size_t size)
{
    HexImage image;

    if (text == nullptr)
        size = 0;

    WrittenBytes written;
    std::vector<Piece> pieces;
    std::vector<uint8_t> pool;
    uint64_t base = 0;
    bool ended = false;
    uint8_t record[maxRecordSize];

    const auto fail = [&image] (juce::String what) { image.fault = Fault { image.lineCount, std::move (what) }; };

    // Every line is counted, also behind a fault, so that the count is HexFile's.
    for (size_t at = 0; at < size;)
    {
        const auto line = lineAt (text, size, at);
        at = line.next;
        ++image.lineCount;

        if (image.fault)
            continue;

        if (ended)
        {
            fail ("it follows the end-of-file record");
            continue;
        }

        const auto decoded = decodeLine (text + line.begin, line.end - line.begin, record);

        if (! decoded.isRecord())
        {
            fail (describe (decoded));
            continue;
        }

        const auto type = record[typeIndex];
        const auto* data = record + headerSize;
        const size_t dataSize = record[countIndex];

        if (type == endOfFileType)
            ended = true;

        if (setsBase (type))
            base = (uint64_t) ((data[0] << 8) | data[1]) << (type == extendedLinearAddressType ? linearShift : segmentShift);

        if (type != dataType || dataSize == 0)
            continue;

        const auto first = base + (uint64_t) ((record[addressHighIndex] << 8) | record[addressLowIndex]);
        const auto end = first + dataSize;

        if (end > addressSpace)
        {
            fail ("it writes beyond " + address (addressSpace - 1));
            continue;
        }

        if (const auto again = written.claim (first, end))
        {
            fail ("it writes " + address (*again) + " again");
            continue;
        }

        // A record that runs into the boot flash keeps only what lies below it.
        if (first < FlashSpan::bootFlashStart)
        {
            const auto kept = (size_t) std::min<uint64_t> (dataSize, FlashSpan::bootFlashStart - first);
            pieces.push_back ({ (uint32_t) first, pool.size(), kept });
            pool.insert (pool.end(), data, data + kept);
        }
    }

    if (! image.fault && ! ended)
        image.fault = Fault { image.lineCount + 1, "the end-of-file record is missing" };

    if (! image.fault)
        image.span = spanOf (pieces, pool);

    return image;
}
