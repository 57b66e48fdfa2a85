// Throughput of the frame codec and the HEX reader, printed as figures.
//
//   quelbrin_codec_bench
//
// A whole update sends about 7000 program frames and counts about 0.6 MB of HEX text once,
// and checks it whole once, so all should sit far below the time the USB traffic takes.

#include "bootloader/core/FrameCodec.h"
#include "bootloader/core/HexFile.h"
#include "bootloader/core/IntelHex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    // One code byte plus two records of 21 bytes each (4 header, 16 data, 1 checksum): 1 + 2 * 21
    // = 43.
    constexpr size_t programPayloadSize = 43;   // code + two 16-byte data records
    // Odd, so the median is a value that was measured: the eighth smallest of 15.
    constexpr int repeats = 15;
    // Counts the end-of-file record too. The other 14058 lines come out as 4 address records and
    // 14054 data records; at 45 characters a data line, line ends included, that makes about
    // 632,500 bytes.
    constexpr uint32_t imageLines = 14059;   // about 0.6 MB, like the larger image
    constexpr auto minimumRun = std::chrono::milliseconds (500);

    double secondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    // Takes its own copy, so sorting leaves the caller's vector in the order measured. The vector
    // must not be empty; with an even count this gives the upper of the two middle values.
    double median (std::vector<double> values)
    {
        std::sort (values.begin(), values.end());
        return values[values.size() / 2];
    }

    void benchmarkFrames()
    {
        // A fixed seed gives the same payloads on every run, so figures can be compared. They are
        // filled before the clock starts, which keeps the generator's cost out of the result.
        std::mt19937 random (0x1388);
        std::vector<TxPayload> payloads (256);

        for (auto& payload : payloads)
            for (size_t i = 0; i < programPayloadSize; ++i)
                payload[i] = (uint8_t) random();

        TxFrame frame {};
        FrameAssembler assembler;
        uint64_t frames = 0, completed = 0, bytes = 0;
        const auto start = Clock::now();

        // The clock is read once per pass over all 256 payloads, so that reading it hardly weighs
        // on the figure. The last pass runs past the minimum, which is why the rates divide by the
        // time really elapsed.
        while (Clock::now() - start < minimumRun)
        {
            for (auto& payload : payloads)
            {
                const auto length = encodeFrame (payload, programPayloadSize, frame);

                // The device's answer would come without the report ID.
                assembler.buildRxFrame (frame.data() + 1, length - 1);
                completed += assembler.isComplete() ? 1 : 0;
                // Cleared after each frame so that a completion is counted for its own frame and
                // not again for the next.
                assembler.clearComplete();
                bytes += length;
                ++frames;
            }
        }

        const auto seconds = secondsSince (start);
        std::printf ("encode + assemble (%zu-byte payload): %.0f frames/s, %.1f MB/s of frame, %llu of %llu complete\n",
                     programPayloadSize, (double) frames / seconds, (double) bytes / seconds / 1.0e6,
                     (unsigned long long) completed, (unsigned long long) frames);

        std::vector<uint8_t> block (1 << 20);
        for (auto& b : block)
            b = (uint8_t) random();

        // Printed at the end so that the results are used and the CRC work cannot be optimised
        // away. It may wrap round, which is well defined for an unsigned type.
        uint32_t sum = 0;
        uint64_t crcBytes = 0;
        const auto crcStart = Clock::now();

        while (Clock::now() - crcStart < minimumRun)
        {
            sum += crc16 (block.data(), (uint32_t) block.size());
            crcBytes += block.size();
        }

        std::printf ("crc16: %.1f MB/s (sum %u)\n", (double) crcBytes / secondsSince (crcStart) / 1.0e6, sum);
    }

    void appendRecord (std::string& text, const std::vector<uint8_t>& header, const std::vector<uint8_t>& data)
    {
        std::vector<uint8_t> record (header);
        record.insert (record.end(), data.begin(), data.end());
        uint8_t sum = 0;

        for (auto b : record)
            sum = (uint8_t) (sum + b);

        // The checksum brings the sum of all the record's bytes to 0 modulo 256. For 02 00 00 04
        // 1d 00 the sum is 0x23, so 0xdd is added; a sum of 0 gives 0x100, which the cast turns
        // into 0x00.
        record.push_back ((uint8_t) (0x100 - sum));
        char field[8];
        text += ':';

        for (auto b : record)
        {
            std::snprintf (field, sizeof (field), "%02x", b);
            text += field;
        }

        text += "\r\n";
    }

    /** A sendable image of the larger image's shape: 16-byte data records, one after another,
        an extended linear address record before each 64 KiB, the end-of-file record last. */
    std::string makeImageText()
    {
        std::mt19937 random (91);
        std::string text;
        uint32_t dataRecords = 0;
        // True at the start, so that an address record comes before the first data record.
        bool baseDue = true;

        // Stops one line short, leaving the last for the end-of-file record.
        for (uint32_t line = 0; line + 1 < imageLines; ++line)
        {
            if (baseDue)
            {
                // 4096 records of 16 bytes fill 64 KiB, so the low byte of the base counts the
                // blocks: after 4096 data records the base goes from 0x1d00 to 0x1d01.
                appendRecord (text, { 0x02, 0x00, 0x00, 0x04 }, { 0x1d, (uint8_t) (dataRecords / 4096) });
                baseDue = false;
                continue;
            }

            std::vector<uint8_t> data (16);
            for (auto& b : data)
                b = (uint8_t) random();

            // Starts again at 0 in each block and reaches at most 4095 * 16 = 0xfff0, so it fits
            // the record's two address bytes.
            const auto offset = (dataRecords % 4096) * 16;
            appendRecord (text, { 0x10, (uint8_t) (offset >> 8), (uint8_t) offset, 0x00 }, data);
            baseDue = ++dataRecords % 4096 == 0;
        }

        return text + ":00000001ff\r\n";
    }

    void benchmarkHexFile()
    {
        const auto text = makeImageText();
        HexFile hexFile;
        std::vector<double> countTimes, readTimes;
        uint64_t recordBytes = 0;

        for (int i = 0; i < repeats; ++i)
        {
            auto start = Clock::now();
            hexFile.openImage (text.data(), text.size());
            countTimes.push_back (secondsSince (start));

            start = Clock::now();
            // The rewind is timed together with the reading, apart from the counting above.
            hexFile.resetFilePointer();
            uint8_t record[HexFile::maxRecordSize];

            while (! hexFile.atEnd())
                recordBytes += hexFile.getNextRecord (record, sizeof (record));

            readTimes.push_back (secondsSince (start));
        }

        std::printf ("HexFile line counting: %u lines, %.2f MB text, median %.2f ms (best %.2f ms) of %d\n",
                     hexFile.getLineCount(), (double) text.size() / 1.0e6, median (countTimes) * 1000.0,
                     *std::min_element (countTimes.begin(), countTimes.end()) * 1000.0, repeats);
        // The byte total covers all the repeats, not one pass.
        std::printf ("HexFile reading every record: median %.2f ms, %llu record bytes in all\n",
                     median (readTimes) * 1000.0, (unsigned long long) recordBytes);
    }

    void benchmarkHexImage()
    {
        const auto text = makeImageText();
        std::vector<double> times;
        uint16_t crc = 0;
        bool fault = false;

        for (int i = 0; i < repeats; ++i)
        {
            const auto start = Clock::now();
            const auto image = HexImage::read (text.data(), text.size());
            // Taken before the results are looked at and before the image is destroyed at the end
            // of the pass, so neither is in the time.
            times.push_back (secondsSince (start));
            crc = image.getSpan().crc;
            // Once set it stays set, so a fault in any repeat shows in the printed line.
            fault = fault || image.getFault().has_value();
        }

        std::printf ("HexImage check and span: median %.2f ms (best %.2f ms) of %d, CRC 0x%04x%s\n",
                     median (times) * 1000.0, *std::min_element (times.begin(), times.end()) * 1000.0, repeats, crc,
                     fault ? ", WITH A FAULT" : "");
    }
}

// The exit status is 0 whatever the figures are: incomplete frames or a fault show only in the
// printed text.
int main()
{
    benchmarkFrames();
    benchmarkHexFile();
    benchmarkHexImage();
    return 0;
}
