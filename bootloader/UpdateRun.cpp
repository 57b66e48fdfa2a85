#include "bootloader/UpdateRun.h"

#include "bootloader/UnitOpener.h"

#include <hidapi.h>

#include <algorithm>
#include <cstring>

namespace
{
    // The record's word for a search whose deadline came before the unit was open.
    const char* const searchGivenUpLine = "the search's time ran out before the unit was open: nothing was sent to it";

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
UpdateRun::UpdateRun (ConnectionSettings settingsToKeep)
    : settings (std::move (settingsToKeep)),
      record (settings.record, settings.clock.nowMs),
      protocol (settings.images, settings.safeguards, settings.identifyOnly),
      wakeKeeper ([this] (const juce::String& state) { record.noteInhibitor (state); })
{
}

UpdateRun::~UpdateRun() = default;

void UpdateRun::note (const char* label, const juce::String& text)
{
    record.hear (RunEvent::noted (label, text));
}

void UpdateRun::requestStop (StopCause cause) noexcept
{
    auto none = StopCause::none;
    stopCause.compare_exchange_strong (none, cause);
    stopSignal.signal();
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
    sink = &sinkToTell;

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

            drive (unit.getHandle());
        }
        else if (outcome == UnitSearch::opened || outcome == UnitSearch::givenUp)
        {
            wakeKeeper.runEnding();
            record.hear (RunEvent::noted ("end", searchGivenUpLine));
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
    sink = nullptr;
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
        auto stopped = RunEvent::of (RunEvent::Kind::stopped);
        stopped.flashTouched = eraseSent.load();
        stopped.wasStalled = protocol.getPhase() == UpdateProtocol::Phase::stalled;
        stopped.stoppedByUser = stopCause.load() == StopCause::user;
        protocol.stop();
        emit (stopped);
    }

    device = nullptr;
}

void UpdateRun::passOnEvents()
{
    for (const auto& event : protocol.takeEvents())
        emit (event);
}

void UpdateRun::emit (const RunEvent& event)
{
    // The locks go before the ending is told: it is the record's last line, and an owner that
    // hears it may end the process at once.
    if (event.isEnding())
        wakeKeeper.runEnding();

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
    const auto result = hid_read_timeout (device, buffer, capacity, (int) waitMs);

    // A unit that has gone fails every read at once: wait the pass out rather than spin.
    if (result < 0)
        stopSignal.wait ((int) waitMs);

    return result;
}

bool UpdateRun::write (const uint8_t* bytes, uint16_t length)
{
    if (length <= reportLength + 1)
        return hid_write (device, bytes, length) >= 0;

    // A frame longer than one report goes out in consecutive reports; the bootloader
    // assembles frames from the byte stream, whatever the report boundaries.
    uint8_t report[reportLength + 1];
    report[0] = FrameCodec::reportId;
    bool written = false;

    // A report that fails leaves the frame broken: the rest is not sent.
    for (size_t at = 1; at < length && ! stopRequested(); at += reportLength)
    {
        const auto chunk = std::min (reportLength, (size_t) length - at);
        std::memcpy (report + 1, bytes + at, chunk);
        written = hid_write (device, report, chunk + 1) >= 0;

        if (! written)
            break;
    }

    return written;
}
