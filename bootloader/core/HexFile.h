#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

/** Hands out the records of an Intel HEX text in memory, one line at a time, as raw bytes.

    Records are not interpreted or validated: the bytes the digit pairs after the ':' encode
    (count, address, type, data, checksum) are passed on as they are. The text is read where
    it lies and must outlive the reader or the next openImage().
*/
class HexFile final
{
public:
    HexFile() = default;

    /** Largest record Intel HEX allows: 255 data bytes + count, address, type, checksum. */
    static constexpr size_t maxRecordSize = 260;

    /** Replaces the stream with one over data (not copied) and counts its lines; the stream
        then stands at the end. linesRead is left as it was. */
    void openImage (const void* data, size_t size);

    /** Rewinds to the first line: false (nothing changed) with no image; else linesRead = 0,
        position 0, true. */
    bool resetFilePointer();

    /** True with no image or when no byte is left. */
    bool atEnd() const;

    /** Reads the next line; returns the record's byte count written to destination, or 0 when
        the stream is exhausted, the line does not start with ':', or the record would not fit
        in capacity bytes (then nothing is written). The line is consumed either way (except
        at end). linesRead grows for every ':' line converted (so also for ':' alone, which
        gives 0), not for a line refused or not starting with ':'. */
    uint16_t getNextRecord (uint8_t* destination, size_t capacity);

    /** Lines of the open image, counted by openImage(); 0 with no image. */
    uint32_t getLineCount() const noexcept { return lineCount; }

    /** Records handed out since the last resetFilePointer(). */
    uint32_t getLinesRead() const noexcept { return linesRead; }

private:
    uint16_t hexPairsToBytes (uint8_t* destination, size_t capacity);

    std::unique_ptr<juce::MemoryInputStream> stream;
    uint32_t lineCount = 0;
    uint32_t linesRead = 0;
    juce::String currentLine;   // per reader rather than module-level

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HexFile)
};
