// Fuzz target: the HEX image reader, given any text as an image and read as the connection
// reads it: opened, rewound, then two records per program request into the request's payload
// buffer, each request framed. The text is read a second time after a rewind and must give
// the same records.

#include "bootloader/core/FrameCodec.h"
#include "bootloader/core/HexFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
    // The connection writes the code at index 0 and both records behind it, within the
    // largest payload the codec frames.
    constexpr size_t recordRoom = FrameCodec::maxPayloadCount - 1;

    void require (bool condition)
    {
        if (! condition)
            std::abort();
    }

    /** Every program payload the image yields from a rewind on, as the connection builds them. */
    std::vector<std::vector<uint8_t>> programPayloads (HexFile& image)
    {
        std::vector<std::vector<uint8_t>> payloads;
        require (image.resetFilePointer());
        require (image.getLinesRead() == 0);

        // Bounded by the lines: each request takes at least one line, or the run stops.
        for (uint32_t request = 0; request <= image.getLineCount(); ++request)
        {
            TxPayload payload;
            payload.fill (0xa5);
            payload[0] = 3;

            const auto first = image.getNextRecord (payload.data() + 1, recordRoom);

            if (first == 0)
                break;

            require (first <= recordRoom);
            const auto second = image.getNextRecord (payload.data() + 1 + first, recordRoom - first);
            require (second <= recordRoom - first);

            const auto count = (uint16_t) (1 + first + second);
            TxFrame frame;
            const auto length = encodeFrame (payload, count, frame);
            require (length >= count + 5 && length <= FrameCodec::frameCapacity);
            require (frame[0] == FrameCodec::reportId && frame[1] == FrameCodec::soh && frame[length - 1u] == FrameCodec::eot);

            payloads.emplace_back (payload.begin(), payload.begin() + count);
            require (image.getLinesRead() <= image.getLineCount());

            if (second == 0)
                break;
        }

        return payloads;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // A copy of exactly this size, so that reading past the text is caught.
    std::unique_ptr<uint8_t[]> text (new uint8_t[size == 0 ? 1 : size]);

    if (size > 0)
        std::memcpy (text.get(), data, size);

    HexFile image;
    require (! image.resetFilePointer());
    require (image.atEnd());

    uint8_t record[HexFile::maxRecordSize];
    require (image.getNextRecord (record, sizeof (record)) == 0);

    image.openImage (text.get(), size);
    require (image.atEnd());
    require (image.getLineCount() <= size);
    require (image.getNextRecord (record, sizeof (record)) == 0);   // nothing until rewound

    const auto firstPass = programPayloads (image);
    const auto linesAfterFirst = image.getLinesRead();
    const auto secondPass = programPayloads (image);
    require (firstPass == secondPass);
    require (image.getLinesRead() == linesAfterFirst);

    // Opening again counts the same text again and leaves linesRead alone.
    const auto lines = image.getLineCount();
    image.openImage (text.get(), size);
    require (image.getLineCount() == lines);
    require (image.getLinesRead() == linesAfterFirst);

    // The largest record buffer takes any line of the text, record by record.
    require (image.resetFilePointer());

    for (uint32_t line = 0; line <= lines && ! image.atEnd(); ++line)
        require (image.getNextRecord (record, sizeof (record)) <= sizeof (record));

    require (image.atEnd());
    return 0;
}
