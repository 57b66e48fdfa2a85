#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** Hands out the records of an Intel HEX text in memory, one line at a time, as raw bytes.

    Records are not interpreted or validated: the bytes the digit pairs after the ':' encode
    (count, address, type, data, checksum) are passed on as they are. A line ends at LF, CR,
    CR LF, a zero byte or the end of the text. The text is read where it lies, byte by byte
    with nothing copied, and must outlive the reader or the next openImage().
*/
class HexFile final
{
public:
    HexFile() = default;

    /** Largest record Intel HEX allows: 255 data bytes + count, address, type, checksum. */
    static constexpr size_t maxRecordSize = 260;

    /** Takes data (not copied) as the image and counts its lines; the reader then stands at
        the end. linesRead is left as it was. */
    void openImage (const void* data, size_t size);

    /** Rewinds to the first line: false (nothing changed) with no image; else linesRead = 0,
        position 0, true. */
    bool resetFilePointer();

    /** True with no image or when no byte is left. */
    bool atEnd() const;

    /** Reads the next line; returns the record's byte count written to destination, or 0 when
        the text is exhausted, the line does not start with ':', or the record would not fit
        in capacity bytes (then nothing is written). The line is consumed either way (except
        at end). linesRead grows for every ':' line converted (so also for ':' alone, which
        gives 0), not for a line refused or not starting with ':'. */
    uint16_t getNextRecord (uint8_t* destination, size_t capacity);

    /** Lines of the open image, counted by openImage(); 0 with no image. */
    uint32_t getLineCount() const noexcept { return lineCount; }

    /** Records handed out since the last resetFilePointer(). */
    uint32_t getLinesRead() const noexcept { return linesRead; }

private:
    /** Where the line at from ends (its end byte, or size), and where the next one begins. */
    size_t lineEnd (size_t from, size_t& next) const noexcept;

    const char* text = nullptr;
    size_t size = 0;
    size_t position = 0;
    bool open = false;
    uint32_t lineCount = 0;
    uint32_t linesRead = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HexFile)
};
