#include "bootloader/core/HexFile.h"

#include <limits>

namespace
{
    constexpr juce::juce_wchar recordStart = ':';

    /** One digit pair as juce::String::getHexValue32() reads it: a character that is not a
        hex digit is skipped, so "G5" and "5G" give 0x05 and "GG" gives 0. Well-formed images
        never hold such pairs; this only keeps the result fixed for any input. */
    uint8_t pairValue (juce::juce_wchar high, juce::juce_wchar low) noexcept
    {
        uint32_t value = 0;

        for (auto c : { high, low })
        {
            const auto digit = juce::CharacterFunctions::getHexDigitValue (c);

            if (digit >= 0)
                value = (value << 4) | (uint32_t) digit;
        }

        return (uint8_t) value;
    }

    /** Digit pairs after the ':' of a record line; an odd last digit does not count. */
    size_t countPairs (const juce::String& line) noexcept
    {
        return line.isEmpty() ? 0 : (size_t) (line.length() - 1) / 2;
    }

    /** A record fits when every pair has a byte of room and its size fits the 16-bit result. */
    bool fits (size_t pairs, size_t capacity) noexcept
    {
        return pairs <= capacity && pairs <= std::numeric_limits<uint16_t>::max();
    }
}

void HexFile::openImage (const void* data, size_t size)
{
    stream.reset();
    stream = std::make_unique<juce::MemoryInputStream> (data, size, false);

    // readNextLine ends a line at LF, CR, CR LF, a zero byte or the end of the data, so a last
    // line without an end still counts and a final CR LF adds no empty line.
    lineCount = 0;

    while (! stream->isExhausted())
    {
        stream->readNextLine();
        ++lineCount;
    }
}

bool HexFile::resetFilePointer()
{
    if (stream == nullptr)
        return false;

    linesRead = 0;
    stream->setPosition (0);
    return true;
}

bool HexFile::atEnd() const
{
    return stream == nullptr || stream->isExhausted();
}

uint16_t HexFile::getNextRecord (uint8_t* destination, size_t capacity)
{
    if (atEnd())
        return 0;

    currentLine = stream->readNextLine();

    if (! currentLine.startsWithChar (recordStart))
        return 0;

    // Outside input never writes past the buffer: a record that does not fit is refused whole
    // and not counted as handed out.
    if (! fits (countPairs (currentLine), capacity))
        return 0;

    const auto count = hexPairsToBytes (destination, capacity);
    ++linesRead;
    return count;
}

uint16_t HexFile::hexPairsToBytes (uint8_t* destination, size_t capacity)
{
    const auto pairs = countPairs (currentLine);

    if (! fits (pairs, capacity))
        return 0;

    auto text = currentLine.getCharPointer();
    text.getAndAdvance();   // the ':'

    for (size_t i = 0; i < pairs; ++i)
    {
        const auto high = text.getAndAdvance();
        const auto low = text.getAndAdvance();
        destination[i] = pairValue (high, low);
    }

    return (uint16_t) pairs;
}
