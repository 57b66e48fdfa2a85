#pragma once

#include "bootloader/core/IntelHex.h"

#include <juce_core/juce_core.h>

#include <cstdint>

/** Hands out the records of an Intel HEX text in memory, one line at a time, as raw bytes.

    Each line is read by the one decoder (IntelHex::decodeLine) and handed out only when it is a
    record by its rules: ':' first, digit pairs only, count, checksum and type right. A record
    handed out is the bytes its digit pairs encode (count, address, type, data, checksum),
    nothing added or removed. Lines end as IntelHex says: at LF, CR, CR LF, a zero byte or the
    end of the text. The text is read where it lies, byte by byte with nothing copied, and must
    outlive the reader or the next openImage().

    The reader judges one line at a time; whether the image as a whole can be sent (an
    end-of-file record last, no byte written twice) is HexImage's verdict.
*/
class HexFile final
{
public:
    HexFile() = default;

    /** Largest record Intel HEX allows: 255 data bytes + count, address, type, checksum. */
    static constexpr size_t maxRecordSize = IntelHex::maxRecordSize;

    /** Takes data (not copied) as the image and counts its lines; the reader then stands at
        the end. linesRead is left as it was. */
    void openImage (const void* data, size_t size);

    /** Rewinds to the first line: false (nothing changed) with no image; else linesRead = 0,
        position 0, true. */
    bool resetFilePointer();

    /** True with no image or when no byte is left. */
    bool atEnd() const;

    /** Reads the next line; returns the record's byte count written to destination, or 0 when
        the text is exhausted, the line is no record (IntelHex::decodeLine), or the record
        would not fit in capacity bytes. With 0 nothing is written. The line is consumed either
        way (except at end). linesRead grows for every record handed out, and only for them. */
    uint16_t getNextRecord (uint8_t* destination, size_t capacity);

    /** Lines of the open image, counted by openImage(); 0 with no image. */
    uint32_t getLineCount() const noexcept { return lineCount; }

    /** Records handed out since the last resetFilePointer(). */
    uint32_t getLinesRead() const noexcept { return linesRead; }

private:
    const char* text = nullptr;
    size_t size = 0;
    size_t position = 0;
    bool open = false;
    uint32_t lineCount = 0;
    uint32_t linesRead = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HexFile)
};
