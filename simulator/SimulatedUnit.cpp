/*
 * Gives tests their control functions and turns the unit's counters into text. The control
 * functions forward to the one Simulator instance that the hid_* functions also use; the
 * formatting, parsing and digest code works on its arguments alone. A summary travels from a
 * snapshot through formatSummary() to a string, which writeFileAside() can put on disk and
 * parseSummary() can split into a map again. The command and violation names double as keys in
 * that text, so changing one changes the format.
 */
#include "simulator/SimulatedUnit.h"

#include "simulator/Simulator.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace simunit
{
    namespace
    {
        // These must stay the standard 64-bit FNV parameters: the digest of an empty flash is the
        // offset basis itself, the value the header documents.
        constexpr uint64_t fnvOffsetBasis = 0xcbf29ce484222325ull;
        constexpr uint64_t fnvPrime = 0x100000001b3ull;

        // Record types always listed in a summary, seen or not.
        constexpr int listedRecordTypes[] = { 0x00, 0x01, 0x02, 0x04 };

        const char* stateName (UnitState state)
        {
            switch (state)
            {
                case UnitState::updateMode: return "updateMode";
                case UnitState::application: return "application";
                case UnitState::unplugged: return "unplugged";
            }

            // Reached only when the value is none of the enumerators. With no default label above,
            // a compiler can still warn about an enumerator that lacks a case.
            return "?";
        }

        std::string hex32 (uint32_t value)
        {
            // Eight digits, the 0x prefix and the terminator need 11 characters, so 16 never
            // truncate.
            char text[16];
            std::snprintf (text, sizeof (text), "0x%08x", static_cast<unsigned> (value));
            return text;
        }

        std::string hex64 (uint64_t value)
        {
            char text[24];
            std::snprintf (text, sizeof (text), "0x%016llx", static_cast<unsigned long long> (value));
            return text;
        }

        // Pads the type to two hex digits: type 4 gives records.type04 and type 10 gives
        // records.type0a.
        std::string recordKey (int type)
        {
            char text[24];
            std::snprintf (text, sizeof (text), "records.type%02x", static_cast<unsigned> (type));
            return text;
        }
    }

    const char* commandName (Command command)
    {
        switch (command)
        {
            case Command::identify: return "identify";
            case Command::erase: return "erase";
            case Command::writeRecords: return "writeRecords";
            case Command::readChecksum: return "readChecksum";
            case Command::startApplication: return "startApplication";
        }

        return "unknown";
    }

    const char* violationName (ViolationKind kind)
    {
        switch (kind)
        {
            case ViolationKind::reportId: return "reportId";
            case ViolationKind::reportLength: return "reportLength";
            case ViolationKind::frameOverflow: return "frameOverflow";
            case ViolationKind::recordMalformed: return "recordMalformed";
            case ViolationKind::recordChecksum: return "recordChecksum";
            case ViolationKind::recordType: return "recordType";
            case ViolationKind::writeBeforeErase: return "writeBeforeErase";
            case ViolationKind::doubleWrite: return "doubleWrite";
            case ViolationKind::recordsPerRequest: return "recordsPerRequest";
        }

        return "unknown";
    }

    // Adds up the counters and not the listed entries, because the list stops at
    // maxListedViolations: 150 violations give 150 here although only 100 carry a text.
    unsigned Summary::totalViolations() const
    {
        unsigned total = 0;

        for (auto count : violationCounts)
            total += count;

        return total;
    }

    //==============================================================================
    void configure (const Config& config) { Simulator::instance().configure (config); }
    Summary summary() { return Simulator::instance().summary(); }
    std::string summaryText() { return formatSummary (summary()); }
    std::map<uint32_t, uint8_t> flash() { return Simulator::instance().flash(); }
    std::vector<std::vector<uint8_t>> records() { return Simulator::instance().records(); }
    void unplug() { Simulator::instance().unplug(); }
    void reconnect() { Simulator::instance().reconnect(); }
    void sendAnswer (const std::vector<uint8_t>& body) { Simulator::instance().sendAnswer (body); }
    void blockInputOutput (int writeMs, int readMs) { Simulator::instance().blockInputOutput (writeMs, readMs); }
    void release() { Simulator::instance().release(); }
    void endBlocks() { Simulator::instance().endBlocks(); }
    std::vector<uint8_t> lastRequest (Command command) { return Simulator::instance().lastRequest (command); }
    void repairFlash() { Simulator::instance().repairFlash(); }
    std::string exchangeLog() { return Simulator::instance().exchangeLog(); }
    bool writeSummary (const std::string& path) { return writeFileAside (path, summaryText()); }

    // Writes to a temporary file first and renames it over path, so a failed open or write returns
    // false with the file at path still as it was.
    bool writeFileAside (const std::string& path, const std::string& text)
    {
        // The temporary sits in the target's own directory, which keeps the rename within one file
        // system.
        const auto temporary = path + ".part";

        {
            // Binary mode keeps each '\n' a single byte on Windows too; trunc discards a .part
            // file left by an earlier failure.
            std::ofstream out (temporary, std::ios::binary | std::ios::trunc);

            if (! out.write (text.data(), static_cast<std::streamsize> (text.size())))
                return false;
        }

        // The stream's scope has ended, so the file is closed before it is renamed. The error_code
        // overload reports failure through the return value and does not throw.
        std::error_code error;
        std::filesystem::rename (temporary, path, error);
        return ! error;
    }

    // The map iterates in address order, so the order in which bytes were written does not matter.
    // Addresses are hashed too, so the same data elsewhere in flash feeds different input.
    uint64_t flashDigest (const std::map<uint32_t, uint8_t>& flash)
    {
        auto hash = fnvOffsetBasis;

        // XOR before multiply is what makes this FNV-1a; swapping the two steps changes every
        // non-empty digest. The product wraps modulo 2^64 by design.
        const auto feed = [&hash] (uint8_t byte) {
            hash ^= byte;
            hash *= fnvPrime;
        };

        for (const auto& [address, value] : flash)
        {
            // Shifting fixes the byte order whatever the host's endianness: 0x1d001234 is fed as
            // 34, 12, 00, 1d.
            for (int shift = 0; shift < 32; shift += 8)
                feed (static_cast<uint8_t> (address >> shift));

            feed (value);
        }

        return hash;
    }

    std::string formatSummary (const Summary& summary)
    {
        std::ostringstream out;
        const auto line = [&out] (const std::string& key, const auto& value) { out << key << '=' << value << '\n'; };

        line ("state", stateName (summary.state));
        // Streaming a uint8_t would print a character, so to_string turns each part into digits: {
        // 4, 1 } becomes 4.1.
        line ("model", std::to_string (summary.model[0]) + "." + std::to_string (summary.model[1]));
        line ("opens", summary.opens);
        line ("closes", summary.closes);
        line ("handles.peak", summary.peakHandles);

        // Starts at 1 because slot 0 counts unknown codes and gets its own line below.
        for (int code = 1; code < commandSlots; ++code)
            line (std::string ("requests.") + commandName (static_cast<Command> (code)), summary.requests[static_cast<size_t> (code)]);

        line ("requests.unknown", summary.requests[0]);
        line ("frames.badCrc", summary.badCrcFrames);
        line ("frames.short", summary.shortFrames);
        line ("answers.sent", summary.answersSent);
        line ("answers.dropped", summary.answersDropped);
        line ("answers.corrupted", summary.answersCorrupted);
        line ("answers.unsolicited", summary.answersUnsolicited);
        line ("erases", summary.erases);
        line ("records", summary.records);

        // A copy, since summary is const and the listed types must be added to it.
        auto byType = summary.recordsByType;

        // try_emplace leaves counts already there alone. With 12 records of type 00 and one of 05,
        // the lines are 00=12, 01=0, 02=0, 04=0, 05=1, in numeric order.
        for (auto type : listedRecordTypes)
            byType.try_emplace (type, 0u);

        for (const auto& [type, count] : byType)
            line (recordKey (type), count);

        line ("bytes", summary.bytesWritten);
        line ("flash.bytes", summary.flashBytes);
        line ("flash.first", hex32 (summary.flashFirst));
        line ("flash.last", hex32 (summary.flashLast));
        line ("flash.digest", hex64 (summary.flashDigest));
        line ("io.failedReads", summary.failedReads);
        line ("io.failedWrites", summary.failedWrites);
        line ("violations", summary.totalViolations());

        // Relies on the kinds being numbered from 0 without gaps; a new one needs
        // violationKindCount raised and a name in violationName().
        for (int kind = 0; kind < violationKindCount; ++kind)
            line (std::string ("violations.") + violationName (static_cast<ViolationKind> (kind)),
                  summary.violationCounts[static_cast<size_t> (kind)]);

        // This key repeats once per listed violation, as config.error does per error, so a reader
        // must accept duplicate keys.
        for (const auto& violation : summary.violations)
            line ("violation", std::string (violationName (violation.kind)) + ": " + violation.text);

        for (const auto& error : summary.configErrors)
            line ("config.error", error);

        return out.str();
    }

    std::map<std::string, std::string> parseSummary (const std::string& text)
    {
        std::map<std::string, std::string> values;
        std::istringstream in (text);
        std::string textLine;

        while (std::getline (in, textLine))
        {
            // getline removes only the '\n', so text with CRLF line ends would otherwise leave
            // '\r' in each value.
            if (! textLine.empty() && textLine.back() == '\r')
                textLine.pop_back();

            // Splits at the first '=' so that a value may contain more of them: a=b=c gives key a
            // and value b=c.
            const auto equals = textLine.find ('=');

            if (equals == std::string::npos)
                continue;

            const auto key = textLine.substr (0, equals);
            const auto value = textLine.substr (equals + 1);
            // try_emplace does not overwrite, so a repeated key finds its earlier value and
            // appends to it: values x and then y end up as x, a newline and y.
            const auto [entry, isNew] = values.try_emplace (key, value);

            if (! isNew)
                entry->second += "\n" + value;
        }

        return values;
    }
}
