#include "bootloader/core/HexFile.h"

#include <limits>

namespace
{
    constexpr char recordStart = ':';

    /** One digit pair, a byte that is not a hex digit skipped: "G5" and "5G" give 0x05 and
        "GG" gives 0. Well-formed images never hold such pairs; this only keeps the result
        fixed for any input. */
    uint8_t pairValue (char high, char low) noexcept
    {
        uint32_t value = 0;

        for (auto c : { high, low })
        {
            const auto digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (uint8_t) c);

            if (digit >= 0)
                value = (value << 4) | (uint32_t) digit;
        }

        return (uint8_t) value;
    }

    /** A record fits when every pair has a byte of room and its size fits the 16-bit result. */
    bool fits (size_t pairs, size_t capacity) noexcept
    {
        return pairs <= capacity && pairs <= std::numeric_limits<uint16_t>::max();
    }
}

void HexFile::openImage (const void* data, size_t dataSize)
{
    text = static_cast<const char*> (data);
    size = text == nullptr ? 0 : dataSize;
    open = true;

    // A last line without an end still counts, and a final CR LF adds no empty line.
    lineCount = 0;

    for (position = 0; position < size; ++lineCount)
        lineEnd (position, position);
}

bool HexFile::resetFilePointer()
{
    if (! open)
        return false;

    linesRead = 0;
    position = 0;
    return true;
}

bool HexFile::atEnd() const
{
    return ! open || position >= size;
}

size_t HexFile::lineEnd (size_t from, size_t& next) const noexcept
{
    auto end = from;

    while (end < size && text[end] != '\n' && text[end] != '\r' && text[end] != '\0')
        ++end;

    next = end < size ? end + 1 : size;

    if (end < size && text[end] == '\r' && next < size && text[next] == '\n')
        ++next;

    return end;
}

uint16_t HexFile::getNextRecord (uint8_t* destination, size_t capacity)
{
    if (atEnd())
        return 0;

    const auto begin = position;
    const auto end = lineEnd (begin, position);

    if (end == begin || text[begin] != recordStart)
        return 0;

    // Outside input never writes past the buffer: a record that does not fit is refused whole
    // and not counted as handed out. An odd last digit does not count.
    const auto pairs = (end - begin - 1) / 2;

    if (! fits (pairs, capacity))
        return 0;

    const auto* digits = text + begin + 1;

    for (size_t i = 0; i < pairs; ++i)
        destination[i] = pairValue (digits[2 * i], digits[2 * i + 1]);

    ++linesRead;
    return (uint16_t) pairs;
}
