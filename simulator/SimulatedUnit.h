#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

/*  Control side of the simulated unit: a PIC32 in its AN1388 HID bootloader mode that
    sits behind hidapi's C API (simulator/HidApi.cpp). In-process tests link the static
    library, call configure() before they open the unit, and inspect it afterwards; the
    shared library, preloaded under the application, takes its Config from QUELBRIN_SIM_*
    environment variables instead (see simulator/README.md).

    Every function here is thread-safe: the unit's state sits behind one lock that the
    hid_* functions share.
*/
namespace simunit
{
    /** Request codes of the bootloader protocol (the payload's first byte). */
    enum class Command : uint8_t
    {
        identify = 1,
        erase = 2,
        writeRecords = 3,
        readChecksum = 4,
        startApplication = 5
    };

    constexpr int commandSlots = 6;   // codes 0..5, indexed by code; 0 is no command

    /** Returns the command's name as used in summaries and environment values. */
    const char* commandName (Command command);

    //==============================================================================
    /** What the unit does to its answers to one command. */
    struct AnswerFaults
    {
        int dropFirst = 0;          // the first N answers are swallowed (counted as dropped)
        bool neverAnswer = false;   // no answer ever; the request is still carried out
        int corruptAnswer = 0;      // 1-based: the k-th answer put on the wire has a wrong CRC; 0 = none
        int extraBytes = 0;         // > 0: every answer carries that many data bytes more; < 0: that many fewer (never the code)
        int busyMs = 0;             // how long the unit takes to carry the command out; one request at a time
        int loseRequest = 0;        // 1-based: the k-th request frame of the command is lost on the way in (not carried out, not answered)
        int holdRequest = 0;        // 1-based: carrying out the k-th request keeps the unit busy until release()
        int unplugAfter = 0;        // 1-based: once the k-th request is carried out (and answered), the unit is unplugged before the next report reaches it
    };

    /** Frame periods of the USB link, in microseconds. */
    constexpr int64_t fullSpeedFrameUs = 1000;   // a frame: full speed, what the bootloader's device is
    constexpr int64_t highSpeedFrameUs = 125;    // a microframe: high speed

    /** How long the unit takes over each command on a frame-timed link, by code: its main
        loop's handling of a frame, the flash words a program request writes (see README). */
    constexpr std::array<int64_t, commandSlots> defaultCommandUs { 0, 20, 20, 200, 20, 0 };

    /** What the unit's CRC loop takes per byte of the span it is asked for. */
    constexpr int64_t defaultChecksumNsPerByte = 400;

    /** A flash cell that does not keep what is written to it. */
    struct FlashFault
    {
        uint32_t address = 0;   // physical, as the records address it
        uint8_t flipped = 0;    // bits that read back inverted; 0: no fault
    };

    /** Everything that shapes the unit; configure() takes a copy. */
    struct Config
    {
        bool unitPresent = true;                    // false: hid_enumerate lists nothing
        bool initFails = false;                     // true: hid_init fails and hid_enumerate lists nothing, as hidapi where its system library lacks what it needs
       #if defined(_WIN32)
        bool errorCodes = false;                    // false: a failed call leaves errno as it was, as hidapi's Windows backend
       #else
        bool errorCodes = true;                     // true: a failed call leaves the system's code in errno, as hidapi's hidraw backend
       #endif
        int arrivesAfterMs = 0;                     // > 0: not listed nor openable until this long after the first hid_* call since configure()
        bool openFails = false;                     // true: listed, but hid_open_path returns null
        std::array<uint8_t, 2> model { 4, 1 };      // identify answer: 4.1 Ostrel, 5.1 Tarvik
        std::optional<std::array<uint8_t, 2>> checksum;   // readChecksum answer; unset: the CRC of the flash asked for
        bool checksumChecks = false;                      // answers 0.0 when the CRC the host expects matches its own
        FlashFault flashFault;
        bool deciphers = false;                     // stores each data byte deciphered (a keyed transform by its address), as a real unit does: its CRC is not the image's
        int64_t answerLatencyUs = 0;                // microseconds: an answer becomes readable this long after its request
        int64_t eraseUs = 0;                        // microseconds the erase itself takes, on top of the latency
        int64_t frameUs = 0;                        // > 0: a frame-timed link with this frame (1000 or 125 us); 0: the continuous latency alone
        std::array<int64_t, commandSlots> commandUs = defaultCommandUs;   // frame-timed link only: the unit's time for each command
        int64_t checksumNsPerByte = defaultChecksumNsPerByte;             // frame-timed link only: readChecksum's time per byte of its span
        std::array<AnswerFaults, commandSlots> faults {};
        int splitAnswerAt = 0;                               // k > 0: the first k frame bytes end one report, the rest start the next
        int unplugAfterPrograms = 0;                         // k > 0: the unit vanishes after carrying out its k-th program request
        uint8_t filler = 0x00;                               // pads input reports; must not be SOH, EOT or DLE
        std::vector<std::array<uint8_t, 2>> modelSequence;   // identify answers in turn; model after the last
        bool answersWithoutEot = false;                      // hostile: no answer ever ends, no report holds an EOT
        int readBytes = 0;                                   // hostile, k > 0: a read returns k bytes (the report, then filler)
        int floodAnswers = 0;                                // hostile, k > 0: behind every answer, k answers nobody asked for, of every code in turn
        int writeBlockMs = 0;                                // every hid_write blocks this long before the unit takes the report
        bool writesWaitWhileBusy = true;                     // a write waits while the request before it still waits its turn (one report in the endpoint)
        // true: a write that waits gives up after 1 s and leaves its report queued, to reach the unit once the endpoint is free, as hidapi's Windows backend (no error code, its own words in hid_error); false: after 5 s, having reached nothing, as usbhid
       #if defined(_WIN32)
        bool writesStayQueued = true;
       #else
        bool writesStayQueued = false;
       #endif
        int readBlockMs = 0;                                 // every hid_read waits this long first, blocking or not
        int openMs = 0;                                      // hid_open and hid_open_path take this long (a busy udev, a hub still enumerating)
        int enumerateMs = 0;                                 // hid_enumerate takes this long
        std::string path = "simunit:04d8:f045";              // the path hid_enumerate reports
        std::vector<std::string> otherUnits;                 // listed after it, as units of another process would be; they cannot be opened here
        std::string summaryPath;                             // non-empty: summary written at hid_exit and at process exit
        std::string timingPath;                              // non-empty: the exchange log, written like the summary

        /** The fault settings of one command. */
        AnswerFaults& faultsFor (Command command) { return faults[static_cast<size_t> (command)]; }
        const AnswerFaults& faultsFor (Command command) const { return faults[static_cast<size_t> (command)]; }
    };

    /** Builds a Config from QUELBRIN_SIM_* variables read through lookup (null: unset).
        Values that cannot be parsed keep their default and add a line to errors.
    */
    Config configFromEnvironment (const std::function<const char*(const char*)>& lookup,
                                  std::vector<std::string>& errors);

    //==============================================================================
    enum class UnitState
    {
        updateMode,    // enumerable, answering
        application,   // left update mode after startApplication: I/O fails, not enumerable
        unplugged      // gone: I/O fails, not enumerable
    };

    enum class ViolationKind
    {
        reportId,           // hid_write whose first byte is not report ID 0 (or no bytes at all)
        reportLength,       // more than 64 bytes after the report ID
        frameOverflow,      // a request frame body longer than the unit's receive buffer
        recordMalformed,    // a record that overruns the payload or has the wrong length for its type
        recordChecksum,     // a record whose bytes do not sum to 0; its data is not written
        recordType,         // a record type the unit does not take (03, 05 and anything above)
        writeBeforeErase,   // flash written while no erase has happened since configure()
        doubleWrite,        // a flash byte written twice since the last erase
        recordsPerRequest   // a program request with more than two records; those after the second are not taken
    };

    constexpr int violationKindCount = 9;

    /** Returns the kind's name as used in summaries. */
    const char* violationName (ViolationKind kind);

    struct Violation
    {
        ViolationKind kind;
        std::string text;
    };

    /** A snapshot of the unit since the last configure(). */
    struct Summary
    {
        UnitState state = UnitState::updateMode;
        std::array<uint8_t, 2> model { 4, 1 };
        unsigned opens = 0, closes = 0;
        unsigned opensBegun = 0;                          // hid_open calls begun, a slow one (openMs) included
        unsigned writesBegun = 0, readsBegun = 0;         // hid_write and hid_read calls begun, one still blocked (writeBlockMs, readBlockMs) included
        unsigned blocksEnded = 0;                         // blocks (openMs, writeBlockMs, readBlockMs, enumerateMs) over, by their time or by endBlocks(); not in summaryText()
        unsigned peakHandles = 0;                         // most handles open at once: a second connection beside a first
        std::array<unsigned, commandSlots> requests {};   // well-formed frames by code; [0] counts unknown codes
        unsigned badCrcFrames = 0;                        // frames whose CRC did not match: never answered
        unsigned shortFrames = 0;                         // frames with fewer than three body bytes: never answered
        unsigned answersSent = 0, answersDropped = 0, answersCorrupted = 0;
        unsigned answersUnsolicited = 0;   // flood answers put on the wire
        unsigned erases = 0;
        unsigned records = 0;   // every record parsed from program requests
        std::map<int, unsigned> recordsByType;
        uint64_t bytesWritten = 0;                    // data bytes written to flash, all erases included
        uint64_t flashBytes = 0;                      // bytes the flash holds now
        uint32_t flashFirst = 0, flashLast = 0;       // lowest and highest address held; both 0 when empty
        uint64_t flashDigest = 0;                     // flashDigest() of the flash
        unsigned failedReads = 0, failedWrites = 0;   // I/O on a handle of a unit that has gone
        std::array<unsigned, violationKindCount> violationCounts {};
        std::vector<Violation> violations;   // the first maxListedViolations, in order
        std::vector<std::string> configErrors;

        /** Requests received with this command code. */
        unsigned requestsFor (Command command) const { return requests[static_cast<size_t> (command)]; }
        unsigned violationsOf (ViolationKind kind) const { return violationCounts[static_cast<size_t> (kind)]; }
        /** All violations counted, listed or not. */
        unsigned totalViolations() const;
    };

    constexpr size_t maxListedViolations = 100;

    //==============================================================================
    /** Resets the unit to a fresh one with this configuration: flash empty and not erased,
        counts zero, every open handle dead. The environment is not read afterwards.
    */
    void configure (const Config& config);

    /** A snapshot of the counts, flash digest and violations. */
    Summary summary();

    /** summary() as key=value lines (format in simulator/README.md). */
    std::string summaryText();

    /** Writes summaryText() to path; returns false when the file cannot be written. */
    bool writeSummary (const std::string& path);

    /** Formats any summary as key=value lines. */
    std::string formatSummary (const Summary& summary);

    /** Splits key=value lines into a map; a key that repeats (violation=) keeps its lines
        joined by '\n'. Lines without '=' are skipped.
    */
    std::map<std::string, std::string> parseSummary (const std::string& text);

    /** The flash as address -> byte, every byte written since the last erase. */
    std::map<uint32_t, uint8_t> flash();

    /** Every record received since the last erase, as sent (count .. checksum). */
    std::vector<std::vector<uint8_t>> records();

    /** FNV-1a 64 over the pairs in address order, each fed as four address bytes
        (least significant first) and then the data byte. Empty flash: 0xcbf29ce484222325.
    */
    uint64_t flashDigest (const std::map<uint32_t, uint8_t>& flash);

    /** The code and data of the last request of this command that the unit carried out
        (CRC removed); empty when there was none since configure(). */
    std::vector<uint8_t> lastRequest (Command command);

    /** Pulls the cable: open handles fail from now on and the unit is not enumerated. */
    void unplug();

    /** The user puts the unit back into update mode: it is enumerated and answers again,
        its flash as it was. Handles opened before stay dead.
    */
    void reconnect();

    /** The unit sends an answer nobody asked for, such as a late repeat: body is the code
        (1 to 5) and its data. It goes through the answer faults and latency of that code.
    */
    void sendAnswer (const std::vector<uint8_t>& body);

    /** Ends the wait of a request held by holdRequest: its answer, and those of the requests
        that waited behind it, become readable now. */
    void release();

    /** The exchange log as it would be written to timingPath now (empty of entries unless
        timingPath is set). */
    std::string exchangeLog();

    /** The flash keeps what is written from now on (FlashFault cleared); what it holds stays. */
    void repairFlash();

    /** From now on every hid_write blocks writeMs and every hid_read waits readMs first
        (0: no more), as writeBlockMs and readBlockMs do from the start.
    */
    void blockInputOutput (int writeMs, int readMs);

    /** Ends every block under way now (openMs, writeBlockMs, readBlockMs, enumerateMs): a
        test holds a call back for as long as it likes and lets it go when it has looked. */
    void endBlocks();

    /** The codes that a flood of unsolicited answers cycles through: every command, no
        command (0) and codes no command has. */
    constexpr uint8_t floodCodes[] = { 1, 2, 3, 4, 5, 0, 6, 0xff };
}
