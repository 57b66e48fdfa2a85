#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

/*  A small Intel HEX reader and writer for the tests, written apart from the application's
    own reader so that the two can judge each other. */
namespace testhex
{
    using Bytes = std::vector<uint8_t>;

    enum RecordType : uint8_t
    {
        data = 0x00,
        endOfFile = 0x01,
        extendedSegmentAddress = 0x02,
        extendedLinearAddress = 0x04
    };

    /** One record as its line encodes it. */
    struct Record
    {
        Bytes bytes;            // count, offset high, offset low, type, data, checksum
        uint32_t address = 0;   // linear address of the first data byte (data records)
        bool checksumOk = false;

        uint8_t type() const { return bytes.at (3); }
        Bytes payload() const { return Bytes (bytes.begin() + 4, bytes.end() - 1); }
    };

    /** What a HEX text holds: its lines, its records in order, and the bytes they place. */
    struct Image
    {
        size_t lines = 0;   // line ends counted as a text editor would
        std::vector<Record> records;
        std::map<uint32_t, uint8_t> flash;   // address -> byte, data records only
        unsigned bytesPlacedTwice = 0;
        std::vector<std::string> notRecords;   // lines that do not begin with ':'
    };

    /** Reads CR LF, LF or CR separated text. Linear addresses run on across 64 KiB inside
        a record, as the unit's bootloader places them. */
    Image read (std::string_view text);

    /** One record line, checksum computed, ending in CR LF. */
    std::string line (uint8_t type, uint16_t offset, const Bytes& payload);

    /** The end-of-file record line. */
    std::string endOfFileLine();
}
