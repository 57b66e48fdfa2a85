#include "bootloader/UpdateRun.h"

#include "bootloader/UnitList.h"
#include "bootloader/UnitOpener.h"
#include "bootloader/WakeKeeper.h"

#include <hidapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>

#if defined(__linux__)
#include <sys/stat.h>
#endif

namespace
{
    // How hidapi's Windows backend (0.13, as shipped beside the application) begins its words
    // for a write it stopped waiting for.
    const wchar_t* const writeLeftQueuedWords = L"hid_write/WaitForSingleObject";

    // The record's word for a search whose deadline came before the unit was open.
    const char* const searchGivenUpLine = "the search's time ran out before the unit was open: nothing was sent to it";

    ConnectionFailure::Reason reasonFor (UnitSearch search) noexcept
    {
        switch (search)
        {
            case UnitSearch::inUse: return ConnectionFailure::Reason::inUse;
            case UnitSearch::notOpenable: return ConnectionFailure::Reason::notOpenable;
            case UnitSearch::noHidapi: return ConnectionFailure::Reason::noHidapi;
            case UnitSearch::searching:
            case UnitSearch::opened:
            case UnitSearch::noUnit:
            case UnitSearch::givenUp: break;
        }

        return ConnectionFailure::Reason::noUnit;
    }
}

//==============================================================================
UpdateRun::UpdateRun (ConnectionSettings settingsToKeep)
    : settings (std::move (settingsToKeep)),
      record (settings.record, settings.clock.nowMs),
      protocol (settings.images, settings.safeguards, settings.identifyOnly),
      wakeKeeper ([this] (const juce::String& state) {
          // A stop that ended the run while it was held in a call has the record's last line.
          const juce::ScopedLock lock (sinkLock);

          if (! endingSent)
              record.noteInhibitor (state);
      })
{
}

UpdateRun::~UpdateRun() = default;

void UpdateRun::note (const char* label, const juce::String& text)
{
    record.hear (RunEvent::noted (label, text));
}

void UpdateRun::requestStop (StopCause cause)
{
    auto none = StopCause::none;
    stopCause.compare_exchange_strong (none, cause);
    stopSignal.signal();

    if (settings.hidapiTurn != nullptr)
        settings.hidapiTurn->wake();

    bool elsewhere = false;

    {
        const juce::ScopedLock lock (sinkLock);
        elsewhere = sink != nullptr && std::this_thread::get_id() != runThread;
    }

    // The run's thread may be held inside hidapi for seconds: whoever stopped it hears the
    // ending now. On its own thread the run says it itself, at the end of the step.
    if (elsewhere)
        endByStop();
}

void UpdateRun::endByStop()
{
    const juce::ScopedLock lock (sinkLock);

    if (endingSent || sink == nullptr)
        return;

    if (search.settle (UnitSearch::givenUp))
        record.searchEnded (false);

    auto stopped = RunEvent::of (RunEvent::Kind::stopped);
    stopped.flashTouched = eraseSent.load();
    stopped.wasStalled = stalledNow;
    stopped.stoppedByUser = stopCause.load() == StopCause::user;
    emit (stopped);
}

bool UpdateRun::giveUpSearch()
{
    if (! search.settle (UnitSearch::givenUp))
        return false;

    record.searchEnded (false);   // before the owner can ask for its file
    return true;
}

void UpdateRun::run (RunEventSink& sinkToTell)
{
    {
        const juce::ScopedLock lock (sinkLock);
        sink = &sinkToTell;
        runThread = std::this_thread::get_id();
    }

    auto* turn = settings.hidapiTurn.get();

    if (turn == nullptr || turn->take ([this] { return stopRequested(); }))
    {
        openAndDrive();

        if (turn != nullptr)
            turn->release();
    }

    // A stop that came before the run began, or while it waited for its turn.
    if (stopRequested())
        endByStop();

    record.searchEnded (false);
    const juce::ScopedLock lock (sinkLock);
    sink = nullptr;
}

void UpdateRun::openAndDrive()
{
    begun = true;

    {
        // An owner told "no unit" already is not to find its unit erased after all. The unit
        // is closed, and its lock dropped, when this ends.
        UnitOpener unit (settings.unitPath);

        if (! unit.getPath().empty())
            emit (RunEvent::noted ("unit", unit.getPath()));

        const auto outcome = unit.open (settings.lockPrefix, [this] { return search.get() != UnitSearch::givenUp; });

        if (outcome == UnitSearch::opened && search.settle (UnitSearch::opened))
        {
            record.searchEnded (true);

            if (settings.images.ostrel.deviceCrc || settings.images.tarvik.deviceCrc)
                record.noteDeviceFigures (settings.images.ostrel.deviceCrc, settings.images.tarvik.deviceCrc, settings.deviceCrcOrigin);

            devicePath = unit.getPath();
            drive (unit.getHandle());
        }
        else if (outcome == UnitSearch::opened || outcome == UnitSearch::givenUp)
        {
            // A stop that ended the search has said so already.
            if (! stopRequested())
            {
                wakeKeeper.runEnding();
                record.hear (RunEvent::noted ("end", searchGivenUpLine));
            }
        }
        else
        {
            searchFailed (outcome);
        }
    }

    record.searchEnded (false);
    // Only now is the run done with hidapi: a search that failed closes nothing, one given
    // up closes the unit it opened too late, a run that ended closes its unit.
    leftHidapi = true;
}

void UpdateRun::searchFailed (UnitSearch outcome)
{
    // The record knows its kind before the owner can hear the failure and ask for its file.
    // The ending goes out before the search is settled, so that an owner who sees the
    // outcome has it; one whose deadline came first has said "no unit" and ignores it.
    record.searchEnded (false);
    emit (RunEvent::failed ({ reasonFor (outcome) }));
    search.settle (outcome);
}

void UpdateRun::drive (hid_device_* handle)
{
    device = handle;

    protocol.unitOpened (nowMs());
    passOnEvents();

    while (! stopRequested())
    {
        const auto outcome = RunStep::take (protocol, *this);
        passOnEvents();

        if (protocol.isFlashAtStake())
            eraseSent = true;

        // Nothing is written while the run is stalled: a late answer that resumes it asks again.
        const auto stalled = protocol.getPhase() == UpdateProtocol::Phase::stalled;
        wakeKeeper.follow (protocol.isFlashAtStake() && ! stalled, stalled);

        // Once the run has ended there is nothing more to say to the unit or to hear from it:
        // it is closed, and what it still sends is left unread.
        if (outcome == RunStep::Outcome::ended)
            break;
    }

    if (! protocol.hasEnded())
    {
        protocol.stop();
        endByStop();
    }

    // A stop told from another thread while this one was held in a call: the locks go now.
    wakeKeeper.runEnding();
    device = nullptr;
}

void UpdateRun::passOnEvents()
{
    for (const auto& event : protocol.takeEvents())
        emit (event);
}

void UpdateRun::emit (const RunEvent& event)
{
    const juce::ScopedLock lock (sinkLock);

    if (endingSent)
        return;

    // The locks go before the ending is told: it is the record's last line, and an owner that
    // hears it may end the process at once. Only the run's thread touches them.
    if (event.isEnding() && std::this_thread::get_id() == runThread)
        wakeKeeper.runEnding();

    endingSent = event.isEnding();

    if (event.kind == RunEvent::Kind::stalled || event.kind == RunEvent::Kind::resumed)
        stalledNow = event.kind == RunEvent::Kind::stalled;

    record.hear (event);

    if (sink != nullptr)
        sink->handleEvent (event);
}

//==============================================================================
uint32_t UpdateRun::nowMs()
{
    return settings.clock.nowMs();
}

int UpdateRun::read (uint8_t* buffer, size_t capacity, uint32_t waitMs)
{
    // Blocking, not watching: an answer reaches the host at a USB frame's IN poll and the
    // next request waits for the next OUT slot, so the microseconds a busy watch would win
    // are lost at the slot anyway.
    errno = 0;
    const auto result = hid_read_timeout (device, buffer, capacity, (int) waitMs);

    if (result >= 0)
        return result;

    if (unitHasGone (errno))
        return UpdateProtocol::unitGoneCount;

    // A read that fails with the unit still there: wait the pass out rather than spin.
    stopSignal.wait ((int) waitMs);
    return result;
}

bool UpdateRun::mayWrite()
{
    const juce::ScopedLock lock (sinkLock);

    if (endingSent)
        return false;

    // The erase request may reach the unit however its write ends, or while the bus holds it:
    // a stop from now on says the flash was touched.
    if (protocol.getPhase() == UpdateProtocol::Phase::erasing)
        eraseSent = true;

    return true;
}


bool UpdateRun::unitHasGone (int error) const
{
   #if ! defined(_WIN32)
    // hidraw's answers once the device has been removed, and usbhid's for a transfer to it.
    if (error == ENODEV || error == EPIPE || error == ESHUTDOWN)
        return true;
   #else
    juce::ignoreUnused (error);
   #endif

   #if defined(__linux__)
    // hidapi's read leaves no error of the system's when poll says the device is gone; its
    // node goes with it (the kernel wakes the reader first, so a later pass may see it).
    struct stat node {};
    if (devicePath.rfind ("/dev/", 0) == 0 && ::stat (devicePath.c_str(), &node) != 0 && errno == ENOENT)
        return true;
   #endif

    // Where the failure tells nothing (hidapi's Windows backend leaves no error code), a unit
    // that is no longer listed has gone. The run holds hidapi's turn, so it may look.
    const auto listed = UnitList::paths();
    return std::find (listed.begin(), listed.end(), devicePath) == listed.end();
}

bool UpdateRun::wasWriteLeftQueued() const
{
    const auto* const said = hid_error (device);
    return said != nullptr && std::wcsncmp (said, writeLeftQueuedWords, std::wcslen (writeLeftQueuedWords)) == 0;
}

UnitPort::WriteOutcome UpdateRun::writeReport (const uint8_t* report, size_t length)
{
    errno = 0;

    if (hid_write (device, report, length) >= 0)
        return WriteOutcome::written;

    const auto error = errno;

   #if ! defined(_WIN32)
    // usbhid gives up on an output report the bus refused for its 5 s: the unit is busy.
    if (error == ETIMEDOUT)
        return WriteOutcome::heldBack;
   #endif

    // hidapi's Windows backend stops waiting for a write after a second and cancels nothing:
    // the unit takes the report once it is ready, so that one is held back too, not lost.
    if (wasWriteLeftQueued())
        return WriteOutcome::heldBack;

    return unitHasGone (error) ? WriteOutcome::unitGone : WriteOutcome::failed;
}

UnitPort::WriteOutcome UpdateRun::write (const uint8_t* bytes, uint16_t length)
{
    // Once a stop has been said, not one more request goes out.
    if (! mayWrite())
        return WriteOutcome::failed;

    if (length <= reportLength + 1)
        return writeReport (bytes, length);

    // A frame longer than one report goes out in consecutive reports; the bootloader
    // assembles frames from the byte stream, whatever the report boundaries.
    uint8_t report[reportLength + 1];
    report[0] = FrameCodec::reportId;
    auto outcome = WriteOutcome::failed;

    // A report that fails leaves the frame broken: the rest is not sent, and the frame is
    // written again whole (its SOH starts the unit's frame over).
    for (size_t at = 1; at < length && ! stopRequested(); at += reportLength)
    {
        const auto chunk = std::min (reportLength, (size_t) length - at);
        std::memcpy (report + 1, bytes + at, chunk);
        outcome = writeReport (report, chunk + 1);

        if (outcome != WriteOutcome::written)
            break;
    }

    return outcome;
}
