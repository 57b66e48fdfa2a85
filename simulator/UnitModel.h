#pragma once

#include "simulator/SimulatedUnit.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simunit
{
    /** The bootloader's command handling and its flash: what the unit does with a request
        whose frame checked out. Knows nothing of reports, handles or faults; the caller
        serialises access.
    */
    class UnitModel final
    {
    public:
        /** Carries out one request (code and data, CRC removed) and returns the answer's
            code and data, or nothing when the command gets no answer.
        */
        std::vector<uint8_t> carryOut (const std::vector<uint8_t>& payload, const Config& config);

        /** Counts a violation and lists it while the list has room. */
        void addViolation (ViolationKind kind, std::string text);

        /** Requests received with this code so far (0: unknown codes). */
        unsigned requestsFor (Command command) const { return requests[static_cast<size_t> (command)]; }

        /** Copies the model's counts, flash facts and violations into summary. */
        void fill (Summary& summary) const;

        const std::map<uint32_t, uint8_t>& flash() const { return flashBytes; }
        const std::vector<std::vector<uint8_t>>& records() const { return receivedRecords; }

        /** The code and data of the last request of this command carried out; empty if none. */
        const std::vector<uint8_t>& lastRequest (Command command) const { return lastPayloads[static_cast<size_t> (command)]; }

    private:
        void erase();
        void program (const std::vector<uint8_t>& payload, const Config& config);
        void takeRecord (const uint8_t* record, size_t dataLength, const Config& config, const std::string& where);
        void writeData (uint32_t address, const uint8_t* data, size_t length, const Config& config, const std::string& where);
        std::vector<uint8_t> checksum (const std::vector<uint8_t>& payload, const Config& config) const;

        std::array<unsigned, commandSlots> requests {};
        std::array<std::vector<uint8_t>, commandSlots> lastPayloads;
        unsigned erases = 0;
        bool erased = false;
        uint32_t linearBase = 0;    // from the last extended linear address record
        uint32_t segmentBase = 0;   // from the last extended segment address record
        unsigned recordCount = 0;
        std::map<int, unsigned> recordsByType;
        uint64_t bytesWritten = 0;
        std::map<uint32_t, uint8_t> flashBytes;
        std::vector<std::vector<uint8_t>> receivedRecords;
        std::array<unsigned, violationKindCount> violationCounts {};
        std::vector<Violation> violations;
    };
}
