/*
 * Simulates a bootloader unit behind calls shaped like hidapi's, wholly in memory. Written bytes
 * run through the frame assembler; each complete request is carried out by the unit model, and its
 * answer is cut into input reports stamped with the time they become due, which reads then hand
 * out in order. One mutex guards the shared state, and blocked reads and writes wait on a
 * condition variable that state changes notify. An epoch number ties each handle to one life of
 * the unit, so unplugging or reconfiguring kills old handles without freeing them. A configuration
 * has to be in place first, set directly or taken from the environment.
 */
#include "simulator/Simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace simunit
{
    const wchar_t* const Simulator::manufacturer = L"Quelbrin simulated unit";
    const wchar_t* const Simulator::product = L"PIC32 HID bootloader (simulated)";
    const wchar_t* const Simulator::serialNumber = L"SIM0001";

    namespace
    {
        constexpr unsigned short releaseNumber = 0x0100;
        constexpr unsigned short vendorDefinedPage = 0xff00;   // the bootloader's HID interface is vendor-defined
        constexpr unsigned short usage = 0x0001;
        constexpr uint8_t extraDataByte = 0x5a;   // what answers with extra data bytes carry
        // Where a read-CRC request carries the length of its span (4 bytes, little-endian).
        constexpr size_t checksumLengthAt = 5;
        // How long Linux's hidraw waits for an interrupt OUT transfer before it gives up.
        constexpr auto writeGivesUpAfter = std::chrono::milliseconds (5000);
        // hidapi's Windows backend waits this long for a write, then returns, the write still queued.
        constexpr auto queuedWriteWaitsFor = std::chrono::milliseconds (1000);
        const wchar_t* const queuedWriteGivenUp = L"hid_write/WaitForSingleObject: (0x00000000) The operation completed successfully.";

        /** A configured time; a negative one counts as none. */
        template <typename Duration>
        std::chrono::microseconds atLeastZero (Duration time)
        {
            // The cast comes before the clamp, so both sides are in microseconds: 2 ms gives 2000
            // us, while -3 ms becomes -3000 us and then 0. Callers can add the result to a time
            // point without moving it backwards.
            return std::max (std::chrono::microseconds::zero(), std::chrono::duration_cast<std::chrono::microseconds> (time));
        }

        using Micros = std::chrono::microseconds;

        wchar_t* copyWide (const wchar_t* text)
        {
            const auto length = std::wcslen (text);
            // One more than the length, so that the terminator is copied too. The caller owns the
            // array and has to free it with delete[], as releaseInfo does.
            auto* copy = new wchar_t[length + 1];
            std::wmemcpy (copy, text, length + 1);
            return copy;
        }

        // Gives the entry its own heap copies of the path and strings, to be freed by releaseInfo.
        // The entry must not own any strings on the way in, since the assignment below overwrites
        // the pointers without freeing them.
        void fillInfo (hid_device_info& info, const std::string& path)
        {
            info = {};
            info.path = new char[path.size() + 1];
            std::memcpy (info.path, path.c_str(), path.size() + 1);
            info.vendor_id = Simulator::vendorId;
            info.product_id = Simulator::productId;
            info.serial_number = copyWide (Simulator::serialNumber);
            info.release_number = releaseNumber;
            info.manufacturer_string = copyWide (Simulator::manufacturer);
            info.product_string = copyWide (Simulator::product);
            info.usage_page = vendorDefinedPage;
            info.usage = usage;
            info.interface_number = 0;
            info.next = nullptr;
            info.bus_type = HID_API_BUS_USB;
        }

        // Frees what fillInfo allocated but not the entry itself, because one kind of entry is a
        // node of a list and the other is a member of a handle. Clearing it also wipes the next
        // pointer.
        void releaseInfo (hid_device_info& info)
        {
            delete[] info.path;
            delete[] info.serial_number;
            delete[] info.manufacturer_string;
            delete[] info.product_string;
            info = {};
        }

        /** A real unit's answer wakes a waiting host the moment it arrives. A timed wait wakes
            up to the thread's timer slack late (50 us by default), which would be charged to
            the host in every exchange, so the slack is cut while a read waits for an answer. */
        class PreciseWakeUp final
        {
        public:
            PreciseWakeUp()
            {
#ifdef __linux__
                // The slack belongs to the calling thread, so the object has to be destroyed on
                // the thread that made it. If the query fails it returns -1, and the destructor
                // then restores nothing.
                previous = prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0);
                prctl (PR_SET_TIMERSLACK, minimumSlackNs, 0, 0, 0);
#endif
            }

            ~PreciseWakeUp()
            {
#ifdef __linux__
                if (previous > 0)
                    prctl (PR_SET_TIMERSLACK, static_cast<unsigned long> (previous), 0, 0, 0);
#endif
            }

            PreciseWakeUp (const PreciseWakeUp&) = delete;
            PreciseWakeUp& operator= (const PreciseWakeUp&) = delete;

        private:
            static constexpr unsigned long minimumSlackNs = 1;
            int previous = 0;
        };
    }

    Simulator& Simulator::instance()
    {
        // Built on the first call, which the language makes safe between threads, and destroyed at
        // normal process exit, when the destructor writes the files a last time.
        static Simulator simulator;
        return simulator;
    }

    Simulator::~Simulator()
    {
        writeFiles();
    }

    void Simulator::writeFiles()
    {
        // The texts are made under the lock but written after it is released, so a slow disk does
        // not hold up calls from other threads. This can run more than once, from exitLibrary and
        // again from the destructor; each run writes the state as it is then.
        std::vector<std::pair<std::string, std::string>> files;

        {
            const std::lock_guard<std::mutex> guard (lock);

            if (! configured)
                return;

            if (! config.summaryPath.empty())
                files.emplace_back (config.summaryPath, formatSummary (summaryLocked()));

            if (! config.timingPath.empty())
                files.emplace_back (config.timingPath, exchanges.text (config.frameUs));
        }

        for (const auto& [path, text] : files)
            if (! writeFileAside (path, text))
                std::fprintf (stderr, "quelbrin-simunit: cannot write %s\n", path.c_str());
    }

    //==============================================================================
    void Simulator::configure (const Config& newConfig)
    {
        const std::lock_guard<std::mutex> guard (lock);
        resetLocked (newConfig);
        configErrors.clear();
        configured = true;
    }

    void Simulator::configureOnce()
    {
        const std::lock_guard<std::mutex> guard (lock);

        // Every hid_* call that can see the unit comes through here first.
        if (configured)
        {
            // After an explicit configure, the delay until the unit arrives counts from the first
            // library call and not from the configuring, so a test may take its time between the
            // two. Later calls leave the time as it is.
            if (! firstLibraryCall)
                firstLibraryCall = Clock::now();

            return;
        }

        std::vector<std::string> errors;
        const auto fromEnvironment = configFromEnvironment ([] (const char* name) { return std::getenv (name); }, errors);

        for (const auto& line : errors)
            std::fprintf (stderr, "quelbrin-simunit: %s\n", line.c_str());

        // The configuration is applied even when some settings were faulty; the errors are printed
        // above and kept for the summary.
        resetLocked (fromEnvironment);
        configErrors = errors;
        configured = true;
        firstLibraryCall = Clock::now();
    }

    // The caller must hold the lock. Raising the epoch makes handles from before dead, but they
    // stay in the set of handles because the host still has to close them. That is why the peak
    // starts at the number of handles still open and not at 0.
    void Simulator::resetLocked (const Config& newConfig)
    {
        config = newConfig;
        state = UnitState::updateMode;
        firstLibraryCall.reset();
        ++epoch;
        model = UnitModel();
        assembler.reset();
        requestIssuedAt.reset();
        reports.clear();
        leftQueued.reset();
        exchanges.reset (! config.timingPath.empty());
        busyUntil = {};
        endpointFreeAt = {};
        frameOrigin = Clock::now();
        lastOutSlot = lastInPoll = {};
        zeroTimeHost = {};
        floodIndex = 0;
        unplugBeforeNextReport = false;
        framesArrived = {};
        answersProduced = {};
        answersPut = {};
        opens = closes = 0;
        opensBegun = writesBegun = readsBegun = 0;
        // A fresh unit holds no call back: a wait left from before ends now.
        blocksEnded = 0;
        // Two numbers with separate jobs: the new generation makes the condition of a running
        // waitOutside true, so that it ends, and the new configuration number tells that same wait
        // not to count itself in blocksEnded, which now belongs to the new run.
        ++configurations;
        ++blockGeneration;
        blocksCut.notify_all();
        peakHandles = (unsigned) handles.size();
        badCrcFrames = shortFrames = 0;
        answersSent = answersDropped = answersCorrupted = answersUnsolicited = 0;
        failedReads = failedWrites = 0;
        libraryError.clear();
        reportsChanged.notify_all();
    }

    Summary Simulator::summary()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return summaryLocked();
    }

    // Kept apart from summary() because writeFiles needs it while already holding the lock, and a
    // std::mutex must not be locked twice by one thread. The model fills in its part first, so a
    // field set here wins over the model's.
    Summary Simulator::summaryLocked() const
    {
        Summary result;
        model.fill (result);
        result.state = state;
        result.model = config.model;
        result.opens = opens;
        result.opensBegun = opensBegun;
        result.writesBegun = writesBegun;
        result.readsBegun = readsBegun;
        result.blocksEnded = blocksEnded;
        result.closes = closes;
        result.peakHandles = peakHandles;
        result.badCrcFrames = badCrcFrames;
        result.shortFrames = shortFrames;
        result.answersSent = answersSent;
        result.answersDropped = answersDropped;
        result.answersCorrupted = answersCorrupted;
        result.answersUnsolicited = answersUnsolicited;
        result.failedReads = failedReads;
        result.failedWrites = failedWrites;
        result.configErrors = configErrors;
        return result;
    }

    std::map<uint32_t, uint8_t> Simulator::flash()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return model.flash();
    }

    std::vector<std::vector<uint8_t>> Simulator::records()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return model.records();
    }

    std::vector<uint8_t> Simulator::lastRequest (Command command)
    {
        const std::lock_guard<std::mutex> guard (lock);
        return model.lastRequest (command);
    }

    void Simulator::unplug()
    {
        const std::lock_guard<std::mutex> guard (lock);
        enter (UnitState::unplugged);
    }

    void Simulator::reconnect()
    {
        const std::lock_guard<std::mutex> guard (lock);
        enter (UnitState::updateMode);
    }

    void Simulator::sendAnswer (const std::vector<uint8_t>& body)
    {
        // The first byte is the command code and serves as an index into the per-command arrays in
        // queueAnswer, so an empty body or a code out of range has to stop here.
        if (body.empty() || body.front() >= commandSlots)
            return;

        const std::lock_guard<std::mutex> guard (lock);

        if (state != UnitState::updateMode)
            return;

        // Goes the same way as a real answer, so the configured drops, corruption and length
        // changes apply and it counts towards them. The -1 stands for an answer that belongs to no
        // logged request.
        queueAnswer (body.front(), body, Clock::now() + atLeastZero (Micros (config.answerLatencyUs)), -1);
    }

    std::string Simulator::exchangeLog()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return exchanges.text (config.frameUs);
    }

    void Simulator::release()
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (busyUntil != held)
            return;

        // The held request ends now; those that waited behind it are carried out at once.
        const auto now = Clock::now();
        busyUntil = now;
        // If a second request waited behind the held one, the endpoint's time is held as well and
        // becomes now. If nothing waited, it is already a past time and stays.
        endpointFreeAt = std::min (endpointFreeAt, now);

        int logged = -1;

        for (auto& report : reports)
        {
            if (report.readyAt != held)
                continue;

            // While an answer was held, inPollFor handed the mark back without reserving a poll,
            // so the polls are given out here, in queue order. With 1 ms frames, two held reports
            // that can go from frame 7 on get frames 7 and 8.
            report.readyAt = inPollFor (now + atLeastZero (Micros (config.answerLatencyUs)));

            // The log had the answer as never ready; its first report tells when it is.
            if (report.exchange != logged)
                exchanges.answerQueued (report.exchange, report.readyAt);

            // The reports of one answer lie next to each other in the queue, so comparing with the
            // last number is enough to log an answer once, at its first report.
            logged = report.exchange;
        }

        // The handle may have been closed since its write was left queued. Looking it up in the
        // set comes first because takeReport reads through the pointer.
        if (leftQueued && handles.count (leftQueued->device) > 0)
            takeReport (leftQueued->device, leftQueued->bytes.data(), leftQueued->bytes.size(), leftQueued->calledAt, now);

        leftQueued.reset();
        reportsChanged.notify_all();
    }

    void Simulator::repairFlash()
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Only the configured fault goes; what the model's flash holds by now stays as it is.
        config.flashFault = {};
    }

    void Simulator::blockInputOutput (int writeMs, int readMs)
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Applies to calls that start waiting from now on. One that is already waiting has read
        // its time and keeps it until it runs out or endBlocks cuts it.
        config.writeBlockMs = writeMs;
        config.readBlockMs = readMs;
    }

    void Simulator::endBlocks()
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Ends just the waits in progress: a later call reads the new generation when it starts
        // and waits its full time.
        ++blockGeneration;
        blocksCut.notify_all();
    }

    // The caller must hold the lock. Unlike resetLocked, this leaves the model, the counters and
    // the exchange log alone, so flash contents survive an unplug and reconnect. The notify at the
    // end matters: reads and writes asleep on the condition wake, find their handle dead and fail
    // instead of sleeping on.
    void Simulator::enter (UnitState newState)
    {
        // Leaving update mode and coming back both start a new life: old handles are dead,
        // half frames and unread answers gone.
        state = newState;
        ++epoch;
        unplugBeforeNextReport = false;
        assembler.reset();
        requestIssuedAt.reset();
        reports.clear();
        leftQueued.reset();
        busyUntil = {};
        endpointFreeAt = {};
        lastInPoll = {};
        reportsChanged.notify_all();
    }

    bool Simulator::isListed() const
    {
        return config.unitPresent && state == UnitState::updateMode && hasArrived();
    }

    bool Simulator::hasArrived() const
    {
        if (config.arrivesAfterMs <= 0)
            return true;

        // Until a first library call has been noted the unit has not arrived, whatever the clock
        // says. With arrivesAfterMs at 2000 it shows up two seconds after that call.
        return firstLibraryCall && Clock::now() >= *firstLibraryCall + std::chrono::milliseconds (config.arrivesAfterMs);
    }

    bool Simulator::isLive (const hid_device* device) const
    {
        // A handle opened in epoch 3 dies when an unplug makes it 4, and stays dead when the
        // reconnect makes it 5 although the unit is listed again; the host has to open a new one.
        // The pointer must still be valid, as its epoch is read here.
        return device != nullptr && device->epoch == epoch && isListed();
    }

    void Simulator::fail (hid_device* device, const wchar_t* text)
    {
        (device != nullptr ? device->lastError : libraryError) = text;
    }

    void Simulator::fail (hid_device* device, const wchar_t* text, int code)
    {
        fail (device, text);

        // The text is set either way; errno is touched only when the configuration asks for codes.
        if (config.errorCodes)
            errno = code;
    }

    //==============================================================================
    int Simulator::initLibrary()
    {
        configureOnce();
        const std::lock_guard<std::mutex> guard (lock);

        if (! config.initFails)
            return 0;

        libraryError = L"Resolving DLL functions failed";
        return -1;
    }

    void Simulator::exitLibrary()
    {
        // Only writes the files. Configuration, unit and open handles stay as they are, so the
        // host may go on calling afterwards.
        writeFiles();
    }

    hid_device_info* Simulator::enumerate (unsigned short wantedVendor, unsigned short wantedProduct)
    {
        configureOnce();
        // Has to come before the guard: waitOutside takes the same lock itself, and while it waits
        // other threads can go on using the unit.
        waitOutside (&Config::enumerateMs);
        const std::lock_guard<std::mutex> guard (lock);

        // hidapi lists nothing when it cannot start.
        if (config.initFails)
            return nullptr;

        // As in hidapi, 0 matches any ID.
        const bool idsMatch = (wantedVendor == 0 || wantedVendor == vendorId) && (wantedProduct == 0 || wantedProduct == productId);
        std::vector<std::string> paths;

        if (idsMatch && isListed())
            paths.push_back (config.path);

        // The other units are listed even while the simulated one is absent. They get the same IDs
        // and strings, but open() accepts only config.path, so they can be seen and not opened.
        if (idsMatch)
            paths.insert (paths.end(), config.otherUnits.begin(), config.otherUnits.end());

        if (paths.empty())
        {
            libraryError = L"No HID devices with requested VID/PID found in the system.";
            return nullptr;
        }

        hid_device_info* list = nullptr;

        // Each entry is put at the head of the list, so going backwards keeps the order: for A and
        // B, B goes in first and A then points to B. The list is the caller's, to be given back
        // through freeEnumeration.
        for (auto path = paths.rbegin(); path != paths.rend(); ++path)
        {
            auto* info = new hid_device_info;
            fillInfo (*info, *path);
            info->next = list;
            list = info;
        }

        libraryError.clear();
        return list;
    }

    void Simulator::freeEnumeration (hid_device_info* list)
    {
        while (list != nullptr)
        {
            // Read before releaseInfo, which clears the whole entry with its link to the next one.
            auto* next = list->next;
            releaseInfo (*list);
            delete list;
            list = next;
        }
    }

    hid_device* Simulator::open (const char* path)
    {
        configureOnce();

        {
            const std::lock_guard<std::mutex> guard (lock);
            // Counted before the wait, so that a test can see a call that is still under way;
            // opens goes up only when a handle is handed out.
            ++opensBegun;
        }

        // The unit is looked at once the open is over, as the system would: it may have gone.
        waitOutside (&Config::openMs);
        const std::lock_guard<std::mutex> guard (lock);

        if (path == nullptr || ! isListed() || config.path != path)
        {
            fail (nullptr, L"No such device.");
            return nullptr;
        }

        if (config.openFails)
        {
            fail (nullptr, L"Failed to open the device: permission denied (simulated).");
            return nullptr;
        }

        auto* device = new hid_device_;
        device->epoch = epoch;
        fillInfo (device->info, config.path);
        ++opens;
        handles.insert (device);
        peakHandles = std::max (peakHandles, (unsigned) handles.size());

        // A fresh open sees no report that arrived before it.
        reports.clear();
        // The report queue belongs to the unit and not to the handle, so opening a second handle
        // also drops what the first one has not read yet. With the queue empty, the next report
        // may take the first free poll.
        lastInPoll = {};
        libraryError.clear();
        return device;
    }

    hid_device* Simulator::openFirst (unsigned short wantedVendor, unsigned short wantedProduct, const wchar_t* serial)
    {
        configureOnce();
        std::string path;

        {
            const std::lock_guard<std::mutex> guard (lock);

            // Here 0 is no wildcard, unlike in enumerate: both IDs have to match exactly. A null
            // serial number accepts the unit.
            if (wantedVendor != vendorId || wantedProduct != productId || (serial != nullptr && std::wcscmp (serial, serialNumber) != 0))
            {
                fail (nullptr, L"Device with requested VID/PID/(SerialNumber) not found.");
                return nullptr;
            }

            // A copy made under the lock, which has to be free again by the time open() is called,
            // because that locks for itself.
            path = config.path;
        }

        return open (path.c_str());
    }

    void Simulator::close (hid_device* device)
    {
        if (device == nullptr)
            return;

        const std::lock_guard<std::mutex> guard (lock);
        ++closes;
        handles.erase (device);

        // Only a live handle clears the queue. A host that closes its old handle after a reconnect
        // must not throw away reports meant for the new one. The test reads the handle, so it
        // stands before the delete.
        if (isLive (device))
        {
            reports.clear();
            lastInPoll = {};
        }

        releaseInfo (device->info);
        delete device;
    }

    int Simulator::write (hid_device* device, const unsigned char* data, size_t length)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            ++writesBegun;
        }

        // A unit that does not take the report keeps the host's write waiting.
        waitOutside (&Config::writeBlockMs);
        // Taken after the configured block, so the blocked time counts neither towards the bus
        // slot nor as the issue time in the exchange log.
        const auto calledAt = Clock::now();
        std::unique_lock<std::mutex> guard (lock);
        Clock::time_point receivedAt;

        // Pulled out after its last answer: nothing of this report reaches the unit.
        if (unplugBeforeNextReport)
            enter (UnitState::unplugged);

        if (config.frameUs > 0)
        {
            // The report goes out in an OUT slot of the bus's frames, and the write returns
            // once it has; the unit takes it at the slot, however late this thread wakes.
            const auto givingUp = calledAt + writeGivesUpAfter;

            while (isLive (device))
            {
                // Worked out anew on each pass, since the wait gives up the lock: meanwhile
                // release() may have freed the endpoint or another write may have taken the slot.
                // The slot is tested before the time limit, so a slot that has come counts even if
                // this thread woke late.
                const auto slot = outSlotFor (calledAt);
                const auto now = Clock::now();

                if (slot <= now)
                {
                    receivedAt = lastOutSlot = slot;
                    break;
                }

                if (now >= givingUp)
                {
                    // As usbhid's output report that the bus refused too long.
                    fail (device, L"The unit did not take the report in time.", ETIMEDOUT);
                    return -1;
                }

                const PreciseWakeUp onTime;
                reportsChanged.wait_until (guard, std::min (slot, givingUp));
            }
        }
        // The endpoint holds one report: while the request before still waits its turn, the
        // bus refuses the next and the host's write waits, as long as hidraw lets it.
        else if (config.writesWaitWhileBusy)
        {
            // The limit depends on which backend is imitated: 1000 ms when the write stays queued,
            // 5000 ms when it is given up.
            const auto givingUp = Clock::now() + (config.writesStayQueued ? queuedWriteWaitsFor : writeGivesUpAfter);

            while (isLive (device) && Clock::now() < endpointFreeAt && Clock::now() < givingUp)
                reportsChanged.wait_until (guard, std::min (endpointFreeAt, givingUp));

            // A handle that died during the wait skips this block and is reported as gone further
            // down.
            if (isLive (device) && Clock::now() < endpointFreeAt)
            {
                // Left queued, the report reaches the unit once its endpoint is free, or once
                // a held request is let go.
                if (config.writesStayQueued && isValidReport (data, length))
                {
                    // Behind a held request the time of receipt is unknown, so the bytes are
                    // copied, as the caller's buffer is only good during this call, and release()
                    // delivers them. Otherwise the time is known and the report is taken right
                    // away, stamped with the moment the endpoint becomes free.
                    if (endpointFreeAt == held)
                        leftQueued = LeftQueued { device, std::vector<uint8_t> (data, data + length), calledAt };
                    else
                        takeReport (device, data, length, calledAt, endpointFreeAt);

                    // The host sees a failure although the unit gets the report, so a host that
                    // simply writes again sends the request twice.
                    fail (device, queuedWriteGivenUp);
                    return -1;
                }

                fail (device, L"The unit did not take the report in time.", ETIMEDOUT);
                return -1;
            }
        }

        if (config.frameUs <= 0)
            receivedAt = Clock::now();

        const UnitCpuScope unitCpu (exchanges);

        if (! isLive (device))
        {
            ++failedWrites;
            fail (device, L"The device has gone.", ENODEV);   // as hidraw's, once the device is removed
            return -1;
        }

        if (data == nullptr || length == 0 || data[0] != wire::reportId)
        {
            model.addViolation (ViolationKind::reportId, "write of " + std::to_string (length) + " bytes " + (data == nullptr || length == 0 ? "without a report ID" : "with report ID " + std::to_string (data[0])));
            fail (device, L"The unit has only report 0.");
            return -1;
        }

        // The length includes the report ID, so reportSize + 1 bytes still fit. A shorter report
        // is accepted as it is, without padding.
        if (length - 1 > wire::reportSize)
        {
            model.addViolation (ViolationKind::reportLength, "write of " + std::to_string (length - 1) + " bytes after the report ID");
            fail (device, L"Output report too long.");
            return -1;
        }

        takeReport (device, data, length, calledAt, receivedAt);
        return static_cast<int> (length);
    }

    bool Simulator::isValidReport (const unsigned char* data, size_t length)
    {
        return data != nullptr && length > 0 && data[0] == wire::reportId && length - 1 <= wire::reportSize;
    }

    void Simulator::takeReport (hid_device* device, const unsigned char* data, size_t length, Clock::time_point calledAt,
                                Clock::time_point receivedAt)
    {
        // Starts behind the report ID. The handle is checked for each byte because a request
        // inside this report may start the application or unplug the unit, and the bytes after it
        // must then not reach the freshly reset assembler.
        for (size_t i = 1; i < length && isLive (device); ++i)
        {
            const auto outcome = assembler.take (data[i]);

            if (outcome == FrameAssembler::Outcome::none)
            {
                // A request can span several writes, and its issue time is that of the write that
                // opened the frame: begun by a write at 10 ms and completed by one at 12 ms, it is
                // logged as issued at 10 ms.
                if (assembler.inFrame() && ! requestIssuedAt)
                    requestIssuedAt = calledAt;

                continue;
            }

            const auto issuedAt = requestIssuedAt.value_or (calledAt);
            requestIssuedAt.reset();

            // Only a whole frame with a good check goes on to handleFrame. The others are counted
            // or noted as a violation and bring no answer, so the host just runs into its timeout.
            switch (outcome)
            {
                case FrameAssembler::Outcome::none: break;
                case FrameAssembler::Outcome::frame: handleFrame (assembler.payload(), receivedAt, issuedAt); break;
                case FrameAssembler::Outcome::badCrc: ++badCrcFrames; break;
                case FrameAssembler::Outcome::tooShort: ++shortFrames; break;
                case FrameAssembler::Outcome::overflow:
                    model.addViolation (ViolationKind::frameOverflow, "request frame body longer than " + std::to_string (FrameAssembler::maxBody) + " bytes");
                    break;
            }
        }
    }

    void Simulator::handleFrame (const std::vector<uint8_t>& payload, Clock::time_point receivedAt, Clock::time_point issuedAt)
    {
        const auto code = payload.front();
        // Codes out of range share slot 0, for their faults as well as for the count of arrived
        // frames.
        const auto slot = code < commandSlots ? code : 0;
        const auto& faults = config.faults[slot];

        // Lost on the way in: the unit's frame check drops it, as it would a corrupt one.
        if (++framesArrived[slot] == static_cast<unsigned> (faults.loseRequest))
        {
            // The count starts at 1, so loseRequest at 2 loses just the second request of its slot
            // and 0 loses none. Leaving before carryOut means the model never learns of the
            // request.
            ++badCrcFrames;
            return;
        }

        const auto exchange = exchanges.requestReceived (code, receivedAt, issuedAt);
        // The model does the work at once; the times below only decide when the answer can be
        // read. Even a request that is held has therefore already had its effect on the model.
        const auto answer = model.carryOut (payload, config);

        // zeroTimeHostSends moves its imagined host forward on each call, so each way out of this
        // method from here on calls this exactly once. It also runs before enter(), because it
        // reads the payload, which comes straight from the assembler that enter() resets.
        const auto logFloor = [&] (bool answered) {
            if (exchange >= 0)
                exchanges.floorOf (exchange, zeroTimeHostSends (payload, issuedAt, answered));
        };

        if (code == static_cast<uint8_t> (Command::startApplication))
        {
            // The new firmware starts and the bootloader's USB device disappears.
            logFloor (false);
            enter (UnitState::application);
            return;
        }

        if (code == static_cast<uint8_t> (Command::writeRecords) && config.unplugAfterPrograms > 0 && model.requestsFor (Command::writeRecords) == static_cast<unsigned> (config.unplugAfterPrograms))
        {
            logFloor (false);
            enter (UnitState::unplugged);
            return;
        }

        if (faults.unplugAfter > 0 && model.requestsFor (static_cast<Command> (slot)) == static_cast<unsigned> (faults.unplugAfter))
            unplugBeforeNextReport = true;

        // One request at a time: one that arrives while the unit is busy waits its turn, and
        // the endpoint is free for the next report once this one is taken.
        const auto startsAt = std::max (receivedAt, busyUntil);
        // A request received at 10 ms while the unit is busy until 14 starts at 14, and only then
        // is the endpoint free. With 3 ms of work the unit is then busy until 17. Behind a held
        // request the start is held too, and so is everything after it.
        endpointFreeAt = startsAt;
        const bool holding = faults.holdRequest > 0 && model.requestsFor (static_cast<Command> (slot)) == static_cast<unsigned> (faults.holdRequest);

        if (startsAt == held || holding)
        {
            busyUntil = held;
        }
        else
        {
            busyUntil = startsAt + busyFor (payload);
        }

        if (answer.empty())
        {
            logFloor (false);
            return;
        }

        // No latency is added to held: the sum would no longer equal the mark that release() looks
        // for.
        const auto readyAt = busyUntil == held ? held : busyUntil + atLeastZero (Micros (config.answerLatencyUs));
        const auto sentBefore = answersSent;
        queueAnswer (code, answer, readyAt, exchange);
        // queueAnswer may drop the answer, which shows only in this count. The ideal host has to
        // know, since it waits for an answer only when there is one.
        logFloor (answersSent != sentBefore);
        // Queued behind the real answer with the same ready time. This also happens when the
        // answer itself was dropped, but not for requests that have none.
        queueFlood (readyAt);
    }

    Simulator::Clock::duration Simulator::busyFor (const std::vector<uint8_t>& payload) const
    {
        const auto code = payload.front();
        const auto slot = code < commandSlots ? code : 0;
        Clock::duration busy = atLeastZero (std::chrono::milliseconds (config.faults[slot].busyMs));

        if (code == static_cast<uint8_t> (Command::erase))
            busy += atLeastZero (Micros (config.eraseUs));

        // On the continuous link the latency stands for all the unit does.
        if (config.frameUs <= 0)
            return busy;

        busy += atLeastZero (Micros (config.commandUs[slot]));

        if (code == static_cast<uint8_t> (Command::readChecksum) && payload.size() >= checksumLengthAt + 4)
        {
            uint64_t span = 0;

            // Puts the span together from its lowest byte up: 00 10 00 00 gives 0x1000, or 4096
            // bytes, which at 50 ns per byte adds 204.8 us. The size check above makes sure all
            // four bytes are there.
            for (size_t i = 0; i < 4; ++i)
                span |= static_cast<uint64_t> (payload[checksumLengthAt + i]) << (8 * i);

            busy += std::chrono::nanoseconds (static_cast<int64_t> (span) * std::max<int64_t> (0, config.checksumNsPerByte));
        }

        return busy;
    }

    Simulator::Clock::time_point Simulator::frameAtOrAfter (Clock::time_point t) const
    {
        if (config.frameUs <= 0 || t == held)
            return t;

        if (t <= frameOrigin)
            return frameOrigin;

        const auto frame = Micros (config.frameUs);
        // Rounds up by adding one tick less than a frame before the division. With 1000 us frames,
        // a time 2300 us after the origin goes to 3000, while one at exactly 2000 stays there.
        const auto frames = (t - frameOrigin + frame - Clock::duration (1)) / frame;
        return frameOrigin + frames * frame;
    }

    Simulator::Clock::time_point Simulator::outSlotFor (Clock::time_point calledAt) const
    {
        // With 1 ms frames, a call at exactly 2 ms gets the slot at 3 ms, and a second call in
        // that same frame gets 4 ms, because each slot carries one report.
        const auto frame = Micros (config.frameUs);
        // A slot strictly after the call: the bus's schedule for the current frame is set.
        auto slot = std::max (frameAtOrAfter (calledAt + Clock::duration (1)), lastOutSlot + frame);

        // The unit refuses the report (NAK) while its endpoint is full; the host controller
        // tries again in every frame.
        if (config.writesWaitWhileBusy)
        {
            // No slot can be named yet. The waiting write then sleeps until it gives up or until
            // release() wakes it to ask again.
            if (endpointFreeAt == held)
                return held;

            slot = std::max (slot, frameAtOrAfter (endpointFreeAt));
        }

        return slot;
    }

    Simulator::Clock::time_point Simulator::inPollFor (Clock::time_point readyAt)
    {
        if (config.frameUs <= 0 || readyAt == held)
            return readyAt;

        // Unlike outSlotFor, this reserves what it returns, so it has to be called once per report
        // and in queue order. Three reports ready at 4.2 ms get the polls at 5, 6 and 7 ms with 1
        // ms frames.
        lastInPoll = std::max (frameAtOrAfter (readyAt), lastInPoll + Micros (config.frameUs));
        return lastInPoll;
    }

    Simulator::Clock::time_point Simulator::zeroTimeHostSends (const std::vector<uint8_t>& payload, Clock::time_point issuedAt, bool answered)
    {
        // Each request goes out the moment the answer before it is delivered (or its own
        // write has returned, when that one has no answer), in as few reports as its frame fills.
        auto& host = zeroTimeHost;
        // Only the first request uses its real issue time; after that the ideal host runs on its
        // own clock. Its times are kept apart from the unit's, so the reckoning never changes the
        // real exchange.
        const auto issue = host.started ? host.nextIssue : issuedAt;
        host.started = true;
        Clock::time_point received;

        if (config.frameUs > 0)
        {
            const auto frame = Micros (config.frameUs);
            // Rounded up, so a frame one byte longer than a report needs two. The request counts
            // as received with its last report, which is one frame after the first for each
            // further report.
            const auto reportsTaken = std::max<size_t> (1, (wire::encodeFrame (payload, false).size() + wire::reportSize - 1) / wire::reportSize);
            auto first = frameAtOrAfter (issue + Clock::duration (1));

            if (config.writesWaitWhileBusy)
                first = std::max (first, frameAtOrAfter (host.endpointFreeAt));

            received = first + static_cast<int> (reportsTaken - 1) * frame;
        }
        else
        {
            received = config.writesWaitWhileBusy ? std::max (issue, host.endpointFreeAt) : issue;
        }

        const auto startsAt = std::max (received, host.busyUntil);
        host.endpointFreeAt = startsAt;
        // Only the unit's own working time counts here; a hold set by the configuration does not
        // stop the ideal host.
        host.busyUntil = startsAt + busyFor (payload);
        host.nextIssue = received;

        if (answered)
        {
            auto readyAt = host.busyUntil + atLeastZero (Micros (config.answerLatencyUs));

            // With 1 ms frames, a request received at 3 ms, with 2 ms of work and 0.5 ms latency,
            // is ready at 5.5 and polled at 6. The next request is issued at 6 and goes out at 7,
            // in the first frame after that.
            if (config.frameUs > 0)
                readyAt = host.lastInPoll = std::max (frameAtOrAfter (readyAt), host.lastInPoll + Micros (config.frameUs));

            host.nextIssue = readyAt;
        }

        return received;
    }

    // The code indexes the per-command arrays directly, so it must be below commandSlots, and the
    // payload must hold at least the code.
    void Simulator::queueAnswer (uint8_t code, std::vector<uint8_t> payload, Clock::time_point readyAt, int exchange)
    {
        const auto& faults = config.faults[code];
        const auto produced = ++answersProduced[code];

        if (faults.neverAnswer || produced <= static_cast<unsigned> (std::max (0, faults.dropFirst)))
        {
            ++answersDropped;
            return;
        }

        // Counts only answers that get past the drops, while answersProduced counts them all. With
        // dropFirst at 2 and corruptAnswer at 1, the third answer produced is the first one put on
        // the wire and so the corrupt one.
        const auto put = ++answersPut[code];
        const bool corrupt = faults.corruptAnswer > 0 && put == static_cast<unsigned> (faults.corruptAnswer);
        ++answersSent;

        if (corrupt)
            ++answersCorrupted;

        // A positive number appends filler data; a negative one cuts from the end but leaves the
        // code: with 3 bytes and -5, two go and one stays. Both happen before framing, which keeps
        // a wrong length apart from a corrupt frame.
        if (faults.extraBytes > 0)
            payload.insert (payload.end(), static_cast<size_t> (faults.extraBytes), extraDataByte);
        else if (faults.extraBytes < 0)
            payload.resize (payload.size() - std::min (payload.size() - 1, static_cast<size_t> (-faults.extraBytes)));

        exchanges.answerQueued (exchange, putOnWire (wire::encodeFrame (payload, corrupt), readyAt, exchange));
    }

    void Simulator::queueFlood (Clock::time_point readyAt)
    {
        for (int i = 0; i < config.floodAnswers; ++i)
        {
            // The index runs on from one call to the next, so with two answers per call the first
            // call takes entries 0 and 1, and the next goes on from there and wraps at the end of
            // the table. These answers bypass queueAnswer, so they neither suffer its faults nor
            // shift its counts.
            const auto code = floodCodes[floodIndex++ % std::size (floodCodes)];
            const auto checksum = config.checksum.value_or (std::array<uint8_t, 2> { 0, 0 });

            // Each as a real answer of its code would read, so that it is taken as one.
            const auto body = code == static_cast<uint8_t> (Command::identify)       ? std::vector<uint8_t> { code, config.model[0], config.model[1] }
                              : code == static_cast<uint8_t> (Command::readChecksum) ? std::vector<uint8_t> { code, checksum[0], checksum[1] }
                                                                                     : std::vector<uint8_t> { code };

            ++answersUnsolicited;
            putOnWire (wire::encodeFrame (body, false), readyAt, -1);
        }
    }

    Simulator::Clock::time_point Simulator::putOnWire (std::vector<uint8_t> frame, Clock::time_point readyAt, int exchange)
    {
        if (config.answersWithoutEot)
            frame.pop_back();

        size_t position = 0;
        InputReport report;
        report.exchange = exchange;
        std::optional<Clock::time_point> firstDelivered;

        // Each report waits for an IN poll of its own on a frame-timed link.
        const auto deliver = [&] {
            report.readyAt = inPollFor (readyAt);
            // Keeps the time of the first report only; the caller logs that as the moment the
            // answer is ready.
            firstDelivered = firstDelivered.value_or (report.readyAt);
            reports.push_back (report);
        };

        if (config.splitAnswerAt > 0 && frame.size() > 1)
        {
            // Reports have a fixed size, so the head of a split frame goes at the end of
            // the first report, behind filler that the host drops at the SOH.
            const auto head = std::min ({ static_cast<size_t> (config.splitAnswerAt), frame.size() - 1, wire::reportSize });
            // With a 10-byte frame split at 4, the first report ends in frame bytes 0 to 3 and the
            // second begins with bytes 4 to 9. The head is at most one byte less than the frame,
            // so something is left for the second report.
            report.bytes.fill (config.filler);
            std::copy (frame.begin(), frame.begin() + static_cast<std::ptrdiff_t> (head),
                       report.bytes.end() - static_cast<std::ptrdiff_t> (head));
            deliver();
            position = head;
        }

        while (position < frame.size())
        {
            const auto count = std::min (wire::reportSize, frame.size() - position);
            // The same report object is used for each piece, so it is filled anew to keep bytes of
            // the piece before out of the tail.
            report.bytes.fill (config.filler);
            std::copy (frame.begin() + static_cast<std::ptrdiff_t> (position),
                       frame.begin() + static_cast<std::ptrdiff_t> (position + count), report.bytes.begin());
            deliver();
            position += count;
        }

        reportsChanged.notify_all();
        return firstDelivered.value_or (readyAt);
    }

    int Simulator::read (hid_device* device, unsigned char* data, size_t length, int timeoutMs)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            ++readsBegun;
        }

        waitOutside (&Config::readBlockMs);
        std::unique_lock<std::mutex> guard (lock);
        const UnitCpuScope unitCpu (exchanges);
        // Set after the configured block, which therefore comes on top of the timeout. A timeout
        // of 0 gives a deadline that has already come: a report that is due is returned, otherwise
        // 0. A negative one never runs out.
        const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                            : Clock::now() + std::chrono::milliseconds (timeoutMs);

        // Everything is checked again after each wait, because a wake-up may mean a new report, a
        // dead handle, a changed ready time or nothing at all.
        for (;;)
        {
            if (! isLive (device))
            {
                ++failedReads;
                fail (device, L"The device has gone.", ENODEV);
                return -1;
            }

            if (data == nullptr)
            {
                fail (device, L"No buffer.");
                return -1;
            }

            const auto now = Clock::now();

            if (! reports.empty() && reports.front().readyAt <= now)
            {
                // A hostile unit may hand out more than a report: the rest is filler.
                const auto count = std::min (length, config.readBytes > 0 ? static_cast<size_t> (config.readBytes) : wire::reportSize);
                // Only this many bytes may be copied from the report; any further ones asked for
                // by readBytes are filler. A buffer shorter than a report gets its start, and the
                // rest is lost, since the whole report leaves the queue below.
                const auto fromReport = std::min (count, wire::reportSize);
                std::copy (reports.front().bytes.begin(), reports.front().bytes.begin() + static_cast<std::ptrdiff_t> (fromReport), data);
                std::fill (data + fromReport, data + count, config.filler);
                exchanges.answerTaken (reports.front().exchange, now);
                reports.pop_front();
                return static_cast<int> (count);
            }

            if (now >= deadline)
                return 0;

            // Only the front report counts, as reports are handed out in order. If it becomes due
            // no earlier than the deadline, waiting for the deadline is enough.
            if (! reports.empty() && reports.front().readyAt < deadline)
            {
                // A copy: the report may be gone by the time the wait ends.
                const auto readyAt = reports.front().readyAt;
                const PreciseWakeUp onTime;
                reportsChanged.wait_until (guard, readyAt);
            }
            else if (deadline == Clock::time_point::max())
            {
                reportsChanged.wait (guard);
            }
            else
            {
                reportsChanged.wait_until (guard, deadline);
            }
        }
    }

    // Takes a pointer to the member and not a value, so that the setting is read under the lock.
    // The caller must not hold the lock. A time of 0 or less returns at once and is not counted as
    // a wait that ended.
    void Simulator::waitOutside (int Config::*blockMs)
    {
        std::unique_lock<std::mutex> guard (lock);
        const auto ms = config.*blockMs;

        if (ms <= 0)
            return;

        // A test may cut the wait short (endBlocks), and counts the waits that are over.
        const auto generation = blockGeneration;
        const auto configuration = configurations;
        blocksCut.wait_for (guard, std::chrono::milliseconds (ms), [&] { return blockGeneration != generation; });

        if (configuration == configurations)
            ++blocksEnded;
    }

    int Simulator::readDefault (hid_device* device, unsigned char* data, size_t length)
    {
        bool nonblocking = false;

        {
            const std::lock_guard<std::mutex> guard (lock);
            // Read under the lock, which is let go before read() takes it again. A nonblocking
            // handle reads with timeout 0 and so returns 0 when nothing is due; any other waits
            // without limit.
            nonblocking = device != nullptr && device->nonblocking;
        }

        return read (device, data, length, nonblocking ? 0 : -1);
    }

    int Simulator::setNonblocking (hid_device* device, bool nonblocking)
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (device == nullptr)
            return -1;

        device->nonblocking = nonblocking;
        return 0;
    }

    int Simulator::unsupported (hid_device* device)
    {
        const std::lock_guard<std::mutex> guard (lock);
        fail (device, L"Not supported by the simulated unit.");
        return -1;
    }

    const wchar_t* Simulator::error (hid_device* device)
    {
        const std::lock_guard<std::mutex> guard (lock);
        const auto& text = device != nullptr ? device->lastError : libraryError;
        // The pointer leads into the stored text, so the caller should use it before the next call
        // that may change the error or close the handle. Asking does not clear the error.
        return text.empty() ? L"Success" : text.c_str();
    }

    hid_device_info* Simulator::deviceInfo (hid_device* device)
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (! isLive (device))
        {
            fail (device, L"The device has gone.");
            return nullptr;
        }

        // Still owned by the handle and freed in close(), so the caller must not pass it to
        // freeEnumeration.
        return &device->info;
    }

    int Simulator::copyString (hid_device* device, const wchar_t* source, wchar_t* destination, size_t maxLength)
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (! isLive (device) || destination == nullptr || maxLength == 0)
        {
            fail (device, L"The device has gone.");
            return -1;
        }

        std::wcsncpy (destination, source, maxLength);
        // wcsncpy adds no terminator when the source fills the buffer, so the last place is always
        // set. The size counts wide characters, not bytes: with 4, SIM0001 comes out as SIM.
        destination[maxLength - 1] = L'\0';
        return 0;
    }
}
