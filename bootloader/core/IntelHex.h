#pragma once

#include "bootloader/core/FlashSpan.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <optional>

/** Intel HEX as the application reads it: one set of rules for the records sent to the unit
    (HexFile hands them out one by one) and for what the image writes (HexImage, FlashSpan).

    A record line is ':' and then digit pairs, upper or lower case, nothing else. Each pair is a
    byte of the record: count, address high, address low, type, the count's data bytes,
    checksum. The line's bytes add up to zero, its count agrees with its length and its type is
    one of the six below, with as many data bytes as that type takes. A line ends at LF, CR,
    CR LF, a zero byte or the end of the text; the line end is not part of the line, and a text
    that ends with a line end has no empty line after it.
*/
namespace IntelHex
{
    // The record's layout.
    constexpr size_t countIndex = 0;              // how many data bytes
    constexpr size_t addressHighIndex = 1;        // the 16-bit offset, high byte first
    constexpr size_t addressLowIndex = 2;         // and its low byte
    constexpr size_t typeIndex = 3;               // one of the types below
    constexpr size_t headerSize = 4;              // count, offset, type: the data follow
    constexpr size_t overhead = headerSize + 1;   // and the checksum behind them
    constexpr size_t maxDataSize = 255;           // what a count byte can say
    /** Largest record Intel HEX allows: 255 data bytes and the overhead. */
    constexpr size_t maxRecordSize = overhead + maxDataSize;

    // Record types.
    constexpr uint8_t dataType = 0x00;
    constexpr uint8_t endOfFileType = 0x01;
    constexpr uint8_t extendedSegmentAddressType = 0x02;   // base = value << 4
    constexpr uint8_t startSegmentAddressType = 0x03;
    constexpr uint8_t extendedLinearAddressType = 0x04;   // base = value << 16
    constexpr uint8_t startLinearAddressType = 0x05;

    /** An extended address record's value, 2 bytes, and the whole record. */
    constexpr size_t addressValueSize = 2;
    constexpr size_t addressRecordSize = overhead + addressValueSize;
    constexpr int segmentShift = 4;
    constexpr int linearShift = 16;

    /** A start address record's value (CS:IP or EIP), 4 bytes. */
    constexpr size_t startAddressValueSize = 4;

    /** True for the two types whose record sets the base of later data records. */
    constexpr bool setsBase (uint8_t type) noexcept
    {
        return type == extendedSegmentAddressType || type == extendedLinearAddressType;
    }

    //==============================================================================
    /** One line of a text: its first byte, the byte behind it (its line end, or the text's
        size) and where the next line begins. */
    struct Line
    {
        size_t begin = 0, end = 0, next = 0;
    };

    /** The line that begins at from (< size). */
    Line lineAt (const char* text, size_t size, size_t from) noexcept;

    //==============================================================================
    /** Why a line is no record, the first rule broken in the order listed. */
    enum class LineFault : uint8_t
    {
        none,             // a record
        empty,            // nothing between two line ends
        noStart,          // the first character is not ':'
        notHexDigit,      // detail: the character
        oddDigits,        // a digit without its pair
        tooShort,         // fewer than the 5 bytes of an empty record
        tooLong,          // more than maxRecordSize bytes
        countDisagrees,   // detail: the count byte
        badChecksum,      // the bytes do not add up to zero
        unknownType,      // detail: the type
        wrongSize         // a known type with the wrong number of data bytes; detail: the type
    };

    /** What decodeLine made of a line. */
    struct Decoded
    {
        LineFault fault = LineFault::none;
        uint8_t detail = 0;
        /** The record's bytes; with a fault found in them (count, checksum, type), the bytes
            the digits encode; with one found before, 0. */
        uint16_t size = 0;

        bool isRecord() const noexcept { return fault == LineFault::none; }
    };

    /** Decodes a line, its line end left off, into record (room for maxRecordSize bytes):
        the one decoder. With a fault, the record's bytes are not to be used. */
    Decoded decodeLine (const char* line, size_t length, uint8_t* record) noexcept;

    /** A line fault in a few plain words, such as "its checksum does not add up". */
    juce::String describe (const Decoded& decoded);

    //==============================================================================
    /** Why an image cannot be sent: the line (counting from 1) and a few plain words. */
    struct Fault
    {
        uint32_t line = 0;
        juce::String what;
    };
}

/** An Intel HEX text read and checked once, whole: record checksums, digits, types, and no byte
    written twice.

    Its rules, beyond each line's (IntelHex above):
    - every line is a record: no empty line, no other text;
    - the last line, and only the last, is the end-of-file record; an image without one is cut
      short (its fault names the line behind the last);
    - a data byte's address is the base (type 02 or 04, 0 before either) plus the record's
      offset plus the byte's index, running on across 64 KiB as the unit's bootloader places
      it; no address is written twice, and none lies beyond 0xFFFFFFFF.
    Start address records (03, 05) are records like any other and change nothing.
*/
class HexImage final
{
public:
    /** Reads the text (size bytes; none with a null text). It is not kept. */
    static HexImage read (const char* text, size_t size);

    /** The first fault, none when the whole image can be sent. */
    const std::optional<IntelHex::Fault>& getFault() const noexcept { return fault; }

    /** What the image writes to program flash (as FlashSpan::ofImage does); empty with a fault. */
    FlashSpan getSpan() const noexcept { return span; }

    /** The text's lines, counted as HexFile counts them, a fault or not. */
    uint32_t getLineCount() const noexcept { return lineCount; }

private:
    HexImage() = default;

    std::optional<IntelHex::Fault> fault;
    FlashSpan span;
    uint32_t lineCount = 0;
};
