#include "bootloader/BootLoader.h"

#include "bootloader/FailureText.h"
#include "bootloader/SleepInhibitor.h"

#include "BinaryData.h"

#include <hidapi.h>

#include <algorithm>
#include <cstring>

#if defined(__linux__)
#include <sys/stat.h>
#endif

namespace
{
    const char* const workerName = "Varnholt bootloader";
    // Linux shows a thread's name to its tools only when it fits 15 characters.
    const char* const workerSystemName = "Varnholt boot";
    // The record's word for a search whose deadline came before the unit was open.
    const char* const searchGivenUpLine = "the search's time ran out before the unit was open: nothing was sent to it";
    const char* const closedLine = "closed before the run ended";
    const char* const stoppedBeforeEraseLine = "stopped by the user before the erase: nothing was written to the unit";
    const char* const stoppedAfterEraseLine = "stopped by the user after the erase: the unit stays in update mode, to be updated again";

    // The worker is never ended by force: one inside hidapi would leave a lock or the unit held.
    // A pass lasts as long as its one read and one write, which hidapi bounds by their own
    // time-outs, so the destructor waits for the pass to end.
    constexpr int waitForWorker = -1;

    // hid_read is given room for this much; an input report holds 64.
    constexpr size_t readBufferSize = 245;
    // An output report carries 64 bytes after its report ID.
    constexpr size_t reportLength = 64;

    // A stalled run awaits nothing but a late answer, which a read returns the moment it
    // comes: a long wait spares the computer a wake-up every pass, and a stop waits this long
    // at most.
    constexpr uint32_t stalledReadWaitMs = 250;
    constexpr int stalledTimerIntervalMs = 250;

    ConnectionFailure::Reason reasonFor (UnitSearch search) noexcept
    {
        switch (search)
        {
            case UnitSearch::inUse: return ConnectionFailure::Reason::inUse;
            case UnitSearch::notOpenable: return ConnectionFailure::Reason::notOpenable;
            case UnitSearch::searching:
            case UnitSearch::opened:
            case UnitSearch::noUnit:
            case UnitSearch::givenUp: break;
        }

        return ConnectionFailure::Reason::noUnit;
    }
}

//==============================================================================
// The images are enciphered for the unit, and their plaintext is not here: neither has a
// device figure, so a unit that deciphers them is started unverified. Whoever enciphers an
// image computes its figure from the plaintext (the CRC-16/XMODEM over the image's span, gaps
// as erased flash, 0xFF) and gives it here as the image's third member, or to one run with
// quelbrin-cli's --device-crc.
FirmwareImages FirmwareImages::embedded()
{
    return { { BinaryData::VH_OC_firmware_1_91_hex, (size_t) BinaryData::VH_OC_firmware_1_91_hexSize, std::nullopt },
             { BinaryData::VH_TC_firmware_1_81_hex, (size_t) BinaryData::VH_TC_firmware_1_81_hexSize, std::nullopt } };
}

BootLoaderClock BootLoaderClock::system()
{
    return { [] { return juce::Time::getMillisecondCounter(); }, true };
}

//==============================================================================
BootLoader::BootLoader (BootLoaderOwner* ownerToReport, ConnectionSettings settingsToKeep)
    : juce::Thread (workerName),
      settings (std::move (settingsToKeep)),
      record (settings.record, settings.clock.nowMs),
      protocol (settings.images, settings.safeguards, settings.identifyOnly),
      owner (ownerToReport),
      device (std::make_unique<DeviceHolder>()),
      connectCountdown (connectTicks)
{
    protocol.setObserver (&record);

    // Every member has its first value before the worker and the timer can see it.
    startThread();

    if (settings.clock.ticksItself)
        startTimer (timerIntervalMs);
}

std::vector<std::string> BootLoader::listUnits()
{
    std::vector<std::string> paths;

    for (auto& unit : lookAtUnits())
        paths.push_back (std::move (unit.path));

    return paths;
}

std::vector<ListedUnit> BootLoader::lookAtUnits()
{
    std::vector<ListedUnit> units;
    auto* devices = hid_enumerate ((unsigned short) vendorIdValue, (unsigned short) productIdValue);

    for (auto* info = devices; info != nullptr; info = info->next)
    {
        if (info->vendor_id != vendorIdValue || info->product_id != productIdValue || info->path == nullptr)
            continue;

        // A unit unplugged and plugged in again between two looks may come back under the
        // same path, with the same serial number and release: on Linux its device node is
        // made anew, and reads differently.
        auto identity = juce::String (info->serial_number != nullptr ? info->serial_number : L"") + "/" + juce::String (info->release_number) + "/" + juce::String (info->interface_number);
       #if defined(__linux__)
        struct stat node {};

        if (::stat (info->path, &node) == 0)
            identity << "/" << juce::String ((juce::int64) node.st_ino) << "/" << juce::String ((juce::int64) node.st_ctim.tv_sec)
                     << "." << juce::String ((juce::int64) node.st_ctim.tv_nsec);
       #endif

        units.push_back ({ info->path, identity.toStdString() });
    }

    hid_free_enumeration (devices);
    return units;
}

BootLoader::~BootLoader()
{
    stopTimer();
    stopThread (waitForWorker);
    device = nullptr;
    owner = nullptr;
}

void BootLoader::stop()
{
    stoppedByOwner = true;
    finish();
}

void BootLoader::finish()
{
    stopTimer();
    stopThread (waitForWorker);

    // A search still under way is over with the worker: there is no run to tell of.
    if (endReported || unitSearch.load() != UnitSearch::opened)
        return;

    connectCountdown = 0;
    tick();
}

//==============================================================================
void BootLoader::timerCallback()
{
    // A connection kept on an ending screen has nothing more to tell.
    if (endReported)
        stopTimer();
    else
        tick();
}

void BootLoader::tick()
{
    if (endReported)
        return;

    if (connectCountdown > 0)
    {
        const auto search = unitSearch.load();

        if (search == UnitSearch::opened)
        {
            connectCountdown = 0;
        }
        else if (--connectCountdown == 0)
        {
            // The deadline and a worker that has just opened the unit meet here: one of them
            // settles the search, and a unit opened too late is never written to.
            auto outcome = UnitSearch::searching;

            if (! unitSearch.compare_exchange_strong (outcome, UnitSearch::givenUp))
            {
                if (outcome == UnitSearch::opened)
                    return tick();   // the run goes on: this tick reports its events

                endReported = true;
                owner->connectionFailed ({ reasonFor (outcome) });
                return;
            }

            record.searchEnded (false);   // before the owner can ask for its file
            endReported = true;
            owner->connectionFailed ({ ConnectionFailure::Reason::noUnit });
            return;
        }
    }

    std::vector<Event> events;

    {
        const juce::ScopedLock lock (queueLock);
        events.swap (queuedEvents);
    }

    report (events);   // may destroy this connection: nothing may follow
}

void BootLoader::report (const std::vector<Event>& events)
{
    using Kind = Event::Kind;
    const Event* line = nullptr;
    const Event* identified = nullptr;
    const Event* ending = nullptr;
    bool stalled = stallReported;

    for (const auto& event : events)
    {
        switch (event.kind)
        {
            case Kind::progress: owner->setProgress (event.share); break;
            case Kind::status: line = &event; break;
            case Kind::identified: identified = &event; break;
            case Kind::stalled: stalled = true; break;
            case Kind::resumed: stalled = false; break;

            case Kind::unsupportedModel:
            case Kind::verificationFailed:
            case Kind::finished:
            case Kind::startNotWritten:
                ending = &event;
                break;
        }
    }

    // A tick shows the latest line only, and a stall that a late answer ended in the same
    // tick is no stall to the owner.
    if (line != nullptr)
        owner->showStatusLine (line->line);

    if (identified != nullptr)
        owner->unitIdentified (identified->model, identified->variant);

    if (stalled != stallReported)
    {
        stallReported = stalled;

        // A stalled run waits for a late answer, which may never come: a resumption heard a
        // quarter of a second later is as good, and the screen stays quiet meanwhile. A timer
        // stopped by finish() stays stopped.
        if (isTimerRunning())
            startTimer (stalled ? stalledTimerIntervalMs : timerIntervalMs);

        if (stalled)
            owner->connectionStalled();
        else
            owner->connectionResumed();
    }

    if (ending == nullptr)
        return;

    // The end last: the owner may destroy this connection inside the call.
    endReported = true;

    switch (ending->kind)
    {
        case Kind::unsupportedModel:
            owner->connectionFailed ({ ConnectionFailure::Reason::unsupportedModel, ending->model, ending->variant });
            break;

        case Kind::verificationFailed: owner->verificationFailed(); break;
        case Kind::finished: owner->updateFinished (ending->check); break;
        case Kind::startNotWritten: owner->startNotWritten (ending->check); break;

        case Kind::status:
        case Kind::identified:
        case Kind::progress:
        case Kind::stalled:
        case Kind::resumed:
            break;
    }
}

//==============================================================================
void BootLoader::noteDeviceFigures()
{
    if (! settings.images.ostrel.deviceCrc && ! settings.images.tarvik.deviceCrc)
        return;

    record.noteDeviceFigures (settings.images.ostrel.deviceCrc, settings.images.tarvik.deviceCrc, settings.deviceCrcOrigin);
}

void BootLoader::run()
{
    juce::Thread::setCurrentThreadName (workerSystemName);
    openAndDrive();
    record.searchEnded (false);
    // Only now is the worker done with hidapi: a search that failed closes nothing, one
    // given up closes the unit it opened too late, a run that ended closes its unit.
    leftHidapi = true;
}

void BootLoader::openAndDrive()
{
    // Only one unit is tried: the one asked for, or else the first, as the user was asked
    // to connect one unit. The timer's countdown reports a unit that could not be opened.
    const auto units = listUnits();
    const auto chosen = settings.unitPath.empty() ? units.begin() : std::find (units.begin(), units.end(), settings.unitPath);

    if (chosen == units.end())
    {
        record.note ("end", describeFailure ({ ConnectionFailure::Reason::noUnit }));
        settleSearch (UnitSearch::noUnit);
        return;
    }

    const auto path = *chosen;
    record.unitChosen (path);

    // Another copy of the application may be talking to this unit: it is left alone, and
    // the timer's countdown offers RETRY. Other units are not held up. The lock goes when
    // this returns, after the unit is closed.
    const UnitLock unitLock (UnitLock::forUnit (settings.lockPrefix, path));

    if (! unitLock.held())
    {
        record.note ("end", describeFailure ({ ConnectionFailure::Reason::inUse }));
        settleSearch (UnitSearch::inUse);
        return;
    }

    // An owner told "no unit" already is not to find its unit erased after all.
    if (unitSearch.load() == UnitSearch::givenUp)
    {
        record.note ("end", searchGivenUpLine);
        return;
    }

    auto* handle = hid_open_path (path.c_str());
    device->handle = handle;

    if (handle == nullptr)
    {
        record.note ("end", describeFailure ({ ConnectionFailure::Reason::notOpenable }));
        settleSearch (UnitSearch::notOpenable);
        return;
    }

    if (settleSearch (UnitSearch::opened))
    {
        noteDeviceFigures();
        driveProtocol();
    }
    else
    {
        record.note ("end", searchGivenUpLine);
    }

    hid_close (handle);
    device->handle = nullptr;
    hid_exit();
}

bool BootLoader::settleSearch (UnitSearch outcome)
{
    // The record knows its kind before the owner can hear a failure and ask for its file; a
    // unit opened counts only once it has won against the deadline.
    if (outcome != UnitSearch::opened)
        record.searchEnded (false);

    auto expected = UnitSearch::searching;

    if (! unitSearch.compare_exchange_strong (expected, outcome))
        return false;

    if (outcome == UnitSearch::opened)
        record.searchEnded (true);

    return true;
}

void BootLoader::driveProtocol()
{
    protocol.unitOpened (getTimeMs());
    queueEvents();

    while (! threadShouldExit())
    {
        if (const auto transmit = protocol.pollTransmit(); transmit.length > 0)
        {
            // The attempt's time-out runs from when it was handed over: once the unit has it,
            // a clock moved on by a test must find it due.
            const auto handedOver = getTimeMs();
            const auto written = writePort (transmit.bytes, transmit.length) >= 0;
            protocol.transmitted (written, handedOver);
            queueEvents();   // the start request's write ends the run: report it at once
            keepAwakeWhileFlashIsAtStake();
            continue;   // a write may have blocked: a stop asked for meanwhile comes first
        }

        // Once the run has ended there is nothing more to say to the unit or to hear from it:
        // it is closed, and what it still sends is left unread.
        if (protocol.hasEnded())
            break;

        // The read is the pass's wait: an answer is acted on the moment it arrives.
        uint8_t buffer[readBufferSize];
        const auto stalled = protocol.getPhase() == UpdateProtocol::Phase::stalled;
        const auto count = readPort (buffer, stalled ? stalledReadWaitMs : protocol.readWaitMs());
        protocol.receive (buffer, count, getTimeMs());
        queueEvents();
    }

    if (! protocol.hasEnded())
    {
        const auto* stoppedLine = eraseSent ? stoppedAfterEraseLine : stoppedBeforeEraseLine;
        record.note ("end", stoppedByOwner ? stoppedLine : closedLine);
    }

    protocol.stop();
    keepAwakeWhileFlashIsAtStake();
}

void BootLoader::keepAwakeWhileFlashIsAtStake()
{
    if (! protocol.isFlashAtStake())
    {
        sleepInhibitor = nullptr;
        return;
    }

    eraseSent = true;

    if (sleepInhibitor == nullptr)
    {
        sleepInhibitor = std::make_unique<SleepInhibitor>();
        inhibitorRecorded = false;
    }
    else if (! inhibitorRecorded && sleepInhibitor->getState() != SleepInhibitor::State::asking)
    {
        // Granted or not, the update goes on the same; the record says which.
        record.noteInhibitor (sleepInhibitor->describe());
        inhibitorRecorded = true;
    }
}

void BootLoader::queueEvents()
{
    auto events = protocol.takeEvents();

    if (events.empty())
        return;

    for (const auto& event : events)
        record.event (event);

    const juce::ScopedLock lock (queueLock);
    queuedEvents.insert (queuedEvents.end(), std::make_move_iterator (events.begin()), std::make_move_iterator (events.end()));
}

//==============================================================================
int BootLoader::readPort (uint8_t* buffer, uint32_t waitMs)
{
    // Blocking, not watching: an answer reaches the host at a USB frame's IN poll and the
    // next request waits for the next OUT slot, so the microseconds a busy watch would win
    // are lost at the slot anyway.
    const auto result = hid_read_timeout (device->handle, buffer, readBufferSize, (int) waitMs);

    // A unit that has gone fails every read at once: wait the pass out rather than spin.
    if (result < 0)
        wait ((int) waitMs);

    return result;
}

int BootLoader::writePort (const uint8_t* buffer, uint16_t length)
{
    if (length <= reportLength + 1)
        return hid_write (device->handle, buffer, length);

    // A frame longer than one report goes out in consecutive reports; the bootloader
    // assembles frames from the byte stream, whatever the report boundaries.
    uint8_t report[reportLength + 1];
    report[0] = FrameCodec::reportId;
    int result = -1;

    // A report that fails leaves the frame broken: the rest is not sent.
    for (size_t at = 1; at < length && ! threadShouldExit(); at += reportLength)
    {
        const auto chunk = std::min (reportLength, (size_t) length - at);
        std::memcpy (report + 1, buffer + at, chunk);
        result = hid_write (device->handle, report, chunk + 1);

        if (result < 0)
            break;
    }

    return result;
}

uint32_t BootLoader::getTimeMs() const
{
    return settings.clock.nowMs();
}
