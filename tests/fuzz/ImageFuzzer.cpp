// Fuzz target: the HEX image reader, given any text as an image and read as the connection
// reads it: opened, rewound, then two records per program request into the request's payload
// buffer, each request framed. The text is read a second time after a rewind and must give
// the same records.
//
// The same text is checked whole by HexImage, and its verdict must agree with the records
// HexFile hands out, judged here by rules written apart: a line is sent only when it is a
// record by them; an image passes exactly when every line is sent, the end-of-file record is
// the last, and no byte is written twice; a passing image's records re-encode to its lines, and
// its span is the one that its records make.

#include "bootloader/core/FrameCodec.h"
#include "bootloader/core/HexFile.h"
#include "bootloader/core/IntelHex.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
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

    //==============================================================================
    using Bytes = std::vector<uint8_t>;

    /** The text's lines, without their ends: LF, CR, CR LF, a zero byte; no empty line after
        a last line end. */
    std::vector<std::string> linesOf (const char* text, size_t size)
    {
        std::vector<std::string> lines;
        std::string current;

        for (size_t i = 0; i < size; ++i)
        {
            const auto c = text[i];

            if (c != '\n' && c != '\r' && c != '\0')
            {
                current += c;
                continue;
            }

            lines.push_back (current);
            current.clear();

            if (c == '\r' && i + 1 < size && text[i + 1] == '\n')
                ++i;
        }

        if (! current.empty())
            lines.push_back (current);

        return lines;
    }

    /** The record a line is by the rules of Intel HEX, or none. */
    std::optional<Bytes> strictRecord (const std::string& line)
    {
        if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0)
            return {};

        Bytes bytes;

        for (size_t i = 1; i < line.size(); i += 2)
        {
            if (! std::isxdigit ((unsigned char) line[i]) || ! std::isxdigit ((unsigned char) line[i + 1]))
                return {};

            bytes.push_back ((uint8_t) std::stoul (line.substr (i, 2), nullptr, 16));
        }

        unsigned sum = 0;
        for (auto b : bytes)
            sum += b;

        const size_t count = bytes[0];
        const auto type = bytes[3];
        const bool sizeFits = type == 0 || (type == 1 && count == 0) || ((type == 2 || type == 4) && count == 2) || ((type == 3 || type == 5) && count == 4);

        if (bytes.size() != count + 5 || (sum & 0xff) != 0 || type > 5 || ! sizeFits)
            return {};

        return bytes;
    }

    std::string encode (const Bytes& record)
    {
        static const char digits[] = "0123456789abcdef";
        std::string line = ":";

        for (auto b : record)
        {
            line += digits[b >> 4];
            line += digits[b & 15];
        }

        return line;
    }

    std::string lowerCase (std::string text)
    {
        for (auto& c : text)
            c = (char) std::tolower ((unsigned char) c);
        return text;
    }

    /** HexImage's verdict and span held against the records HexFile hands out. */
    void checkImage (const uint8_t* text, size_t size)
    {
        const auto* chars = reinterpret_cast<const char*> (text);
        const auto image = HexImage::read (chars, size);
        const auto lines = linesOf (chars, size);

        HexFile hexFile;
        hexFile.openImage (text, size);
        require (image.getLineCount() == hexFile.getLineCount());
        require (image.getLineCount() == lines.size());
        require (hexFile.resetFilePointer());

        // Each line as HexFile hands it out, judged as it goes by the rules written here.
        std::optional<uint32_t> faultLine;
        std::set<uint64_t> written;
        std::vector<std::pair<uint64_t, uint8_t>> program;   // below the boot flash
        uint64_t base = 0;
        bool ended = false;
        uint8_t record[HexFile::maxRecordSize];

        for (uint32_t line = 1; line <= lines.size(); ++line)
        {
            const auto count = hexFile.getNextRecord (record, sizeof (record));
            const auto expected = strictRecord (lines[line - 1]);

            // A line is handed out exactly when it is a record, and as the record it is.
            require ((count > 0) == expected.has_value());
            require (! expected || Bytes (record, record + count) == *expected);
            require (hexFile.getLinesRead() <= line);

            if (faultLine)
                continue;

            if (count == 0 || ended)
            {
                faultLine = line;
                continue;
            }

            require (lowerCase (lines[line - 1]) == encode (Bytes (record, record + count)));
            const auto type = record[3];
            ended = type == 1;

            if (type == 2 || type == 4)
                base = (uint64_t) (record[4] << 8 | record[5]) << (type == 4 ? 16 : 4);

            if (type != 0)
                continue;

            const auto first = base + (uint64_t) (record[1] << 8 | record[2]);

            for (size_t i = 0; i < record[0] && ! faultLine; ++i)
            {
                const auto address = first + i;

                if (address > 0xffffffffu || ! written.insert (address).second)
                    faultLine = line;
                else if (address < FlashSpan::bootFlashStart)
                    program.emplace_back (address, record[4 + i]);
            }
        }

        require (hexFile.atEnd());

        if (! faultLine && ! ended)
            faultLine = (uint32_t) lines.size() + 1;

        require (image.getFault().has_value() == faultLine.has_value());

        if (faultLine)
        {
            require (image.getFault()->line == *faultLine);
            require (image.getFault()->what.isNotEmpty());
            require (image.getSpan().isEmpty());
            return;
        }

        // Every line was sent; the span is what those records write.
        require (hexFile.getLinesRead() == hexFile.getLineCount());
        const auto span = image.getSpan();

        if (program.empty())
        {
            require (span.isEmpty());
            return;
        }

        std::sort (program.begin(), program.end());
        const auto lowest = program.front().first, highest = program.back().first;
        require (span.start == lowest && span.length == highest - lowest + 1);

        // The CRC taken over the whole span, where it is small enough to lay out.
        if (span.length <= (1u << 22))
        {
            Bytes flash (span.length, 0xff);
            for (const auto& [address, byte] : program)
                flash[(size_t) (address - lowest)] = byte;
            require (span.crc == crc16 (flash.data(), (uint32_t) flash.size()));
        }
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

    checkImage (text.get(), size);
    return 0;
}
