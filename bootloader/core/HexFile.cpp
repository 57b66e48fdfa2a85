#include "bootloader/core/HexFile.h"

#include <algorithm>

void HexFile::openImage (const void* data, size_t dataSize)
{
    text = static_cast<const char*> (data);
    size = text == nullptr ? 0 : dataSize;
    open = true;

    // A last line without an end still counts, and a final CR LF adds no empty line.
    lineCount = 0;

    for (position = 0; position < size; ++lineCount)
        position = IntelHex::lineAt (text, size, position).next;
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

uint16_t HexFile::getNextRecord (uint8_t* destination, size_t capacity)
{
    if (atEnd())
        return 0;

    const auto line = IntelHex::lineAt (text, size, position);
    position = line.next;

    // Decoded aside first: a line refused, or a record that does not fit, writes nothing.
    uint8_t record[IntelHex::maxRecordSize];
    const auto decoded = IntelHex::decodeLine (text + line.begin, line.end - line.begin, record);

    if (! decoded.isRecord() || decoded.size > capacity)
        return 0;

    std::copy_n (record, decoded.size, destination);
    ++linesRead;
    return decoded.size;
}
