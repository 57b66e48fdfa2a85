#include "simulator/UnitModel.h"

#include "simulator/WireFormat.h"

#include <algorithm>
#include <cstdio>

namespace simunit
{
    namespace
    {
        // Intel HEX record layout: count, address high, address low, type, data, checksum.
        constexpr size_t recordOverhead = 5;
        constexpr size_t recordHeader = 4;

        constexpr uint8_t dataRecord = 0x00;
        constexpr uint8_t endOfFileRecord = 0x01;
        constexpr uint8_t extendedSegmentAddressRecord = 0x02;
        constexpr uint8_t extendedLinearAddressRecord = 0x04;
        constexpr size_t addressRecordLength = 2;

        // The checksum request: code, start address, length, then (from some hosts) the CRC
        // they expect, each little-endian.
        constexpr size_t checksumAddressAt = 1;
        constexpr size_t checksumLengthAt = 5;
        constexpr size_t checksumExpectedAt = 9;
        // The unit reads memory at the virtual address it is given; flash is kept by physical address.
        constexpr uint32_t physicalMask = 0x1fffffff;
        // More than any PIC32's flash: a longer read is cut here rather than allocated.
        constexpr uint32_t longestChecksumRead = 4u << 20;
        constexpr uint8_t erasedByte = 0xff;
        // The records a program request carries: the two the protocol sends, no more.
        constexpr int recordsPerRequest = 2;

        /** What a deciphering unit stores for value at address: a fixed keyed transform, so
            that its flash, and the CRC of it, differ from the image's bytes. */
        uint8_t decipher (uint8_t value, uint32_t address)
        {
            constexpr uint32_t key = 0x9e3779b1u;
            return static_cast<uint8_t> (value ^ ((address * key) >> 24) ^ 0x5a);
        }

        /** Little-endian value at index; bytes beyond the payload read as 0, as a stale buffer might. */
        uint32_t littleEndianAt (const std::vector<uint8_t>& payload, size_t index, size_t bytes)
        {
            uint32_t value = 0;

            for (size_t i = 0; i < bytes; ++i)
                if (index + i < payload.size())
                    value |= static_cast<uint32_t> (payload[index + i]) << (8 * i);

            return value;
        }

        std::string hex (uint32_t value)
        {
            char text[16];
            std::snprintf (text, sizeof (text), "0x%08x", static_cast<unsigned> (value));
            return text;
        }
    }

    std::vector<uint8_t> UnitModel::carryOut (const std::vector<uint8_t>& payload, const Config& config)
    {
        const auto code = payload.front();
        ++requests[code < commandSlots ? code : 0];
        lastPayloads[code < commandSlots ? code : 0] = payload;

        switch (code)
        {
            case static_cast<uint8_t> (Command::identify):
            {
                // A unit whose answer changes from one attempt to the next.
                const auto answered = requests[code] - 1;
                const auto& pair = answered < config.modelSequence.size() ? config.modelSequence[answered] : config.model;
                return { code, pair[0], pair[1] };
            }

            case static_cast<uint8_t> (Command::erase):
                erase();
                return { code };

            case static_cast<uint8_t> (Command::writeRecords):
                program (payload, config);
                return { code };

            case static_cast<uint8_t> (Command::readChecksum):
                return checksum (payload, config);

            default:
                return {};   // startApplication and unknown codes: no answer
        }
    }

    void UnitModel::erase()
    {
        ++erases;
        erased = true;
        linearBase = 0;
        segmentBase = 0;
        flashBytes.clear();
        receivedRecords.clear();
    }

    std::vector<uint8_t> UnitModel::checksum (const std::vector<uint8_t>& payload, const Config& config) const
    {
        const auto code = payload.front();

        if (config.checksum)
            return { code, (*config.checksum)[0], (*config.checksum)[1] };

        // Erased flash reads 0xFF; the CRC is the frames' own.
        const auto start = littleEndianAt (payload, checksumAddressAt, 4) & physicalMask;
        const auto length = std::min (littleEndianAt (payload, checksumLengthAt, 4), longestChecksumRead);
        std::vector<uint8_t> memory (length, erasedByte);

        for (auto cell = flashBytes.lower_bound (start); cell != flashBytes.end() && cell->first - start < length; ++cell)
            memory[cell->first - start] = cell->second;

        const auto crc = wire::crc16 (memory.data(), memory.size());
        const auto low = static_cast<uint8_t> (crc & 0xff);
        const auto high = static_cast<uint8_t> (crc >> 8);

        // A unit that compares for itself says "0 0" when the host's CRC is its own.
        if (config.checksumChecks && payload.size() >= checksumExpectedAt + 2 && littleEndianAt (payload, checksumExpectedAt, 2) == crc)
            return { code, 0, 0 };

        return { code, low, high };
    }

    void UnitModel::program (const std::vector<uint8_t>& payload, const Config& config)
    {
        const auto request = requestsFor (Command::writeRecords);
        size_t position = 1;
        int recordIndex = 0;

        while (position < payload.size())
        {
            ++recordIndex;
            const auto where = "program request " + std::to_string (request) + ", record " + std::to_string (recordIndex);
            const auto remaining = payload.size() - position;

            // A unit built for two records per request would put the rest at the wrong address.
            if (recordIndex > recordsPerRequest)
            {
                addViolation (ViolationKind::recordsPerRequest, where + ": more than " + std::to_string (recordsPerRequest) + " records in one request; the rest not taken");
                return;
            }

            if (remaining < recordOverhead || remaining < recordOverhead + payload[position])
            {
                addViolation (ViolationKind::recordMalformed,
                              where + ": " + std::to_string (remaining) + " bytes left, not a whole record");
                return;
            }

            const size_t dataLength = payload[position];
            takeRecord (payload.data() + position, dataLength, config, where);
            position += recordOverhead + dataLength;
        }
    }

    void UnitModel::takeRecord (const uint8_t* record, size_t dataLength, const Config& config, const std::string& where)
    {
        const auto type = record[3];
        const auto* data = record + recordHeader;

        ++recordCount;
        ++recordsByType[type];
        receivedRecords.emplace_back (record, record + recordOverhead + dataLength);

        unsigned sum = 0;

        for (size_t i = 0; i < recordOverhead + dataLength; ++i)
            sum += record[i];

        if ((sum & 0xff) != 0)
        {
            addViolation (ViolationKind::recordChecksum,
                          where + ": bytes sum to " + std::to_string (sum & 0xff) + ", not 0; not written");
            return;
        }

        const auto addressLength = [&] {
            if (dataLength == addressRecordLength)
                return true;

            addViolation (ViolationKind::recordMalformed,
                          where + ": address record with " + std::to_string (dataLength) + " data bytes");
            return false;
        };

        switch (type)
        {
            case dataRecord:
            {
                // The bootloader adds the offset to the base as a 32-bit sum: no 64 KiB wrap.
                const auto offset = static_cast<uint32_t> ((record[1] << 8) | record[2]);
                writeData (linearBase + segmentBase + offset, data, dataLength, config, where);
                break;
            }

            case endOfFileRecord:
                if (dataLength != 0)
                    addViolation (ViolationKind::recordMalformed, where + ": end-of-file record with data");
                break;

            case extendedSegmentAddressRecord:
                if (addressLength())
                {
                    segmentBase = static_cast<uint32_t> ((data[0] << 8) | data[1]) << 4;
                    linearBase = 0;
                }
                break;

            case extendedLinearAddressRecord:
                if (addressLength())
                {
                    linearBase = static_cast<uint32_t> ((data[0] << 8) | data[1]) << 16;
                    segmentBase = 0;
                }
                break;

            default:
                addViolation (ViolationKind::recordType, where + ": record type " + std::to_string (type) + " not taken");
                break;
        }
    }

    void UnitModel::writeData (uint32_t address, const uint8_t* data, size_t length, const Config& config, const std::string& where)
    {
        if (length == 0)
            return;

        if (! erased)
            addViolation (ViolationKind::writeBeforeErase, where + ": " + std::to_string (length) + " bytes at " + hex (address) + " before any erase");

        const auto& fault = config.flashFault;
        size_t rewritten = 0, changed = 0;
        uint32_t firstRewritten = 0;

        for (size_t i = 0; i < length; ++i)
        {
            const auto byteAddress = static_cast<uint32_t> (address + i);
            const auto stored = config.deciphers ? decipher (data[i], byteAddress) : data[i];
            const auto kept = static_cast<uint8_t> (byteAddress == fault.address ? stored ^ fault.flipped : stored);
            // Programming flash only clears bits: a byte written again keeps what both writes cleared.
            const auto [cell, isNew] = flashBytes.try_emplace (byteAddress, erasedByte);

            if (! isNew && rewritten++ == 0)
                firstRewritten = byteAddress;

            if (! isNew && cell->second != kept)
                ++changed;

            cell->second = static_cast<uint8_t> (cell->second & kept);
        }

        bytesWritten += length;

        if (rewritten > 0)
            addViolation (ViolationKind::doubleWrite, where + ": " + std::to_string (rewritten) + " bytes written again (" + std::to_string (changed)
                                                          + " with another value), first at " + hex (firstRewritten));
    }

    void UnitModel::addViolation (ViolationKind kind, std::string text)
    {
        ++violationCounts[static_cast<size_t> (kind)];

        if (violations.size() < maxListedViolations)
            violations.push_back ({ kind, std::move (text) });
    }

    void UnitModel::fill (Summary& summary) const
    {
        summary.requests = requests;
        summary.erases = erases;
        summary.records = recordCount;
        summary.recordsByType = recordsByType;
        summary.bytesWritten = bytesWritten;
        summary.flashBytes = flashBytes.size();
        summary.flashFirst = flashBytes.empty() ? 0 : flashBytes.begin()->first;
        summary.flashLast = flashBytes.empty() ? 0 : flashBytes.rbegin()->first;
        summary.flashDigest = flashDigest (flashBytes);
        summary.violationCounts = violationCounts;
        summary.violations = violations;
    }
}
