#pragma once

#include "simulator/ExchangeLog.h"
#include "simulator/FrameAssembler.h"
#include "simulator/SimulatedUnit.h"
#include "simulator/UnitModel.h"
#include "simulator/WireFormat.h"

#include <hidapi.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

/** What hidapi's opaque handle is here: one open of the simulated unit. */
struct hid_device_
{
    unsigned epoch = 0;         // the unit's epoch at open; a later one means the unit has gone
    bool nonblocking = false;   // hidapi opens devices blocking
    std::wstring lastError;
    hid_device_info info {};   // what hid_get_device_info hands out; owned by the handle
};

namespace simunit
{
    /** Writes text to path aside first and renames it, so that a reader never sees half of
        it; false when it cannot. */
    bool writeFileAside (const std::string& path, const std::string& text);

    /** The one simulated unit of the process, with the reports on their way to the host.
        Every member function takes the lock, so the hidapi side (the application's worker)
        and the control side (a test's thread) may call in at any time.

        The unit exists once because hidapi's state is library-wide.
    */
    class Simulator final
    {
    public:
        /** The process's unit. */
        static Simulator& instance();

        ~Simulator();

        //==============================================================================
        /** Resets the unit to a fresh one with this configuration. */
        void configure (const Config& config);

        /** Takes the configuration from the environment unless one has been set already. */
        void configureOnce();

        Summary summary();
        std::map<uint32_t, uint8_t> flash();
        std::vector<std::vector<uint8_t>> records();
        std::vector<uint8_t> lastRequest (Command command);
        void unplug();
        void reconnect();
        void sendAnswer (const std::vector<uint8_t>& body);
        void release();
        void repairFlash();
        std::string exchangeLog();
        void blockInputOutput (int writeMs, int readMs);
        void endBlocks();

        //==============================================================================
        // hidapi side; return values as hidapi documents them.

        /** hid_exit: writes the summary file when one is configured. */
        /** hid_init: 0, or -1 when the library is set to fail to start. */
        int initLibrary();
        void exitLibrary();

        hid_device_info* enumerate (unsigned short vendorId, unsigned short productId);
        static void freeEnumeration (hid_device_info* list);

        hid_device* open (const char* path);
        hid_device* openFirst (unsigned short vendorId, unsigned short productId, const wchar_t* serial);
        void close (hid_device* device);

        int write (hid_device* device, const unsigned char* data, size_t length);
        int read (hid_device* device, unsigned char* data, size_t length, int timeoutMs);
        int readDefault (hid_device* device, unsigned char* data, size_t length);
        int setNonblocking (hid_device* device, bool nonblocking);

        /** Fails with an error text: the unit has no such feature. */
        int unsupported (hid_device* device);

        /** hid_error: the last error of the handle, or the library's when device is null. */
        const wchar_t* error (hid_device* device);

        hid_device_info* deviceInfo (hid_device* device);
        int copyString (hid_device* device, const wchar_t* source, wchar_t* destination, size_t maxLength);

        static constexpr unsigned short vendorId = 0x04d8;
        static constexpr unsigned short productId = 0xf045;
        static const wchar_t* const manufacturer;
        static const wchar_t* const product;
        static const wchar_t* const serialNumber;

    private:
        using Clock = std::chrono::steady_clock;

        struct InputReport
        {
            std::array<uint8_t, wire::reportSize> bytes;
            Clock::time_point readyAt;
            int exchange;   // the exchange log's entry of the request answered, or -1
        };

        Simulator() = default;

        void resetLocked (const Config& newConfig);
        bool isLive (const hid_device* device) const;
        /** In update mode, plugged in and arrived: hid_enumerate lists the unit. */
        bool isListed() const;
        /** Past the configured arrival time, counted from the first hid_* call since configure(). */
        bool hasArrived() const;
        void enter (UnitState newState);
        void handleFrame (const std::vector<uint8_t>& payload, Clock::time_point receivedAt, Clock::time_point issuedAt);
        /** How long the unit is busy with a request (a held one aside). */
        Clock::duration busyFor (const std::vector<uint8_t>& payload) const;
        /** When the report a write was called with at calledAt goes out: the first OUT slot
            after it that the endpoint is free for; max() while a held request blocks it. */
        Clock::time_point outSlotFor (Clock::time_point calledAt) const;
        /** When a host that takes no time at all would have had this request received. */
        Clock::time_point zeroTimeHostSends (const std::vector<uint8_t>& payload, Clock::time_point issuedAt, bool answered);
        /** The frame boundary at or after t (t itself on a continuous link). */
        Clock::time_point frameAtOrAfter (Clock::time_point t) const;
        /** The IN poll that delivers a report ready at readyAt: one report per poll. */
        Clock::time_point inPollFor (Clock::time_point readyAt);
        void queueAnswer (uint8_t code, std::vector<uint8_t> payload, Clock::time_point readyAt, int exchange);
        void queueFlood (Clock::time_point readyAt);
        /** Queues the frame's reports; returns when the first is delivered. */
        Clock::time_point putOnWire (std::vector<uint8_t> frame, Clock::time_point readyAt, int exchange);
        Summary summaryLocked() const;
        void writeFiles();
        /** Sleeps for the configured time without holding the lock. */
        void waitOutside (int Config::*blockMs);
        static bool isValidReport (const unsigned char* data, size_t length);
        /** The report's bytes into the unit's frame assembler, as received then. */
        void takeReport (hid_device* device, const unsigned char* data, size_t length, Clock::time_point calledAt,
                         Clock::time_point receivedAt);
        void fail (hid_device* device, const wchar_t* text);
        /** Fails with text, and leaves code in errno where the configured backend would. */
        void fail (hid_device* device, const wchar_t* text, int code);

        std::mutex lock;
        std::condition_variable reportsChanged;

        bool configured = false;
        Config config;
        std::vector<std::string> configErrors;

        UnitState state = UnitState::updateMode;
        std::optional<Clock::time_point> firstLibraryCall;   // since configure(): when the arrival time starts
        unsigned epoch = 1;
        UnitModel model;
        FrameAssembler assembler;
        std::deque<InputReport> reports;
        ExchangeLog exchanges;
        static constexpr Clock::time_point held = Clock::time_point::max();   // busy until release()

        Clock::time_point busyUntil {};        // the unit carries out one request at a time
        Clock::time_point endpointFreeAt {};   // the last request received leaves the endpoint then

        // The frame-timed link: boundaries at frameOrigin + k frames, one report per slot each way.
        Clock::time_point frameOrigin {};
        Clock::time_point lastOutSlot {};
        Clock::time_point lastInPoll {};
        std::optional<Clock::time_point> requestIssuedAt;   // the write that began the frame in assembly

        // The same requests sent by a host that takes no time at all, under the same rules.
        struct ZeroTimeHost
        {
            bool started = false;
            Clock::time_point nextIssue {}, busyUntil {}, endpointFreeAt {}, lastInPoll {};
        } zeroTimeHost;
        bool unplugBeforeNextReport = false;                   // the cable is pulled once the last answer is out
        std::array<unsigned, commandSlots> framesArrived {};   // request frames by code, lost ones included
        size_t floodIndex = 0;            // next of floodCodes

        std::array<unsigned, commandSlots> answersProduced {};
        std::array<unsigned, commandSlots> answersPut {};
        unsigned opens = 0, closes = 0;
        unsigned opensBegun = 0;                    // hid_open calls under way or done, counted before their openMs
        unsigned writesBegun = 0, readsBegun = 0;   // hid_write and hid_read calls under way or done, counted before their block
        unsigned blocksEnded = 0;                   // waits of waitOutside that are over, by their time or cut short
        unsigned blockGeneration = 0;               // moved on to cut every wait under way short
        unsigned configurations = 0;                // a wait begun before the last configure() counts for none
        // Never destroyed: a call still held when the process exits stays held, as in the kernel,
        // rather than hold up the exit (destroying a condition waited on waits for its waiters).
        std::condition_variable& blocksCut = *new std::condition_variable();
        std::set<const hid_device*> handles;   // open and not yet closed, across reconfigurations
        /** A write given up on while a request was held, its report still queued (writesStayQueued). */
        struct LeftQueued
        {
            hid_device* device = nullptr;
            std::vector<uint8_t> bytes;
            Clock::time_point calledAt {};
        };
        std::optional<LeftQueued> leftQueued;
        unsigned peakHandles = 0;
        unsigned badCrcFrames = 0, shortFrames = 0;
        unsigned answersSent = 0, answersDropped = 0, answersCorrupted = 0, answersUnsolicited = 0;
        unsigned failedReads = 0, failedWrites = 0;

        std::wstring libraryError;
    };
}
