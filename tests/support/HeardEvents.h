#pragma once

#include "bootloader/BootLoaderOwner.h"
#include "bootloader/core/RunEvent.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

/** How a run ended, as a value a test compares: the kind, and what that kind carries. */
struct RunEnding
{
    RunEvent::Kind kind = RunEvent::Kind::finished;
    UpdateCheck check = UpdateCheck::verified;                                 // finished, startNotWritten
    ConnectionFailure::Reason reason = ConnectionFailure::Reason::noUnit;      // connectionFailed
    bool flashTouched = false;                                                 // stopped

    static RunEnding of (const RunEvent& event)
    {
        RunEnding ending { event.kind };

        if (event.kind == RunEvent::Kind::finished || event.kind == RunEvent::Kind::startNotWritten)
            ending.check = event.check;
        else if (event.kind == RunEvent::Kind::connectionFailed)
            ending.reason = event.failure.reason;
        else if (event.kind == RunEvent::Kind::stopped || event.kind == RunEvent::Kind::unitGone)
            ending.flashTouched = event.flashTouched;

        return ending;
    }

    static RunEnding finished (UpdateCheck check) { return { RunEvent::Kind::finished, check }; }
    static RunEnding failed (ConnectionFailure::Reason reason) { return { RunEvent::Kind::connectionFailed, UpdateCheck::verified, reason }; }
    static RunEnding stopped (bool flashTouched) { return { RunEvent::Kind::stopped, UpdateCheck::verified, ConnectionFailure::Reason::noUnit, flashTouched }; }
    static RunEnding gone (bool flashTouched) { return { RunEvent::Kind::unitGone, UpdateCheck::verified, ConnectionFailure::Reason::noUnit, flashTouched }; }
    static RunEnding only (RunEvent::Kind kind) { return { kind }; }

    bool operator== (const RunEnding& other) const
    {
        return kind == other.kind && check == other.check && reason == other.reason && flashTouched == other.flashTouched;
    }

    bool operator!= (const RunEnding& other) const { return ! (*this == other); }
};

inline void PrintTo (const RunEnding& ending, std::ostream* os)
{
    *os << "{ kind " << (int) ending.kind << ", check " << (int) ending.check << ", reason " << (int) ending.reason
        << ", flash touched " << ending.flashTouched << " }";
}

/** Keeps every event a run's driver hands on, in order, and answers how the run went. The
    driver may hand them on from its own thread while the test asks. */
class HeardEvents
{
public:
    struct Heard
    {
        RunEvent event;
        int mark;   // the test's mark when it was heard (its count of ticks, say)
    };

    void hear (const RunEvent& event)
    {
        const std::lock_guard<std::mutex> hold (lock);
        heard.push_back ({ event, mark });
    }

    /** What the next events are marked with. */
    void setMark (int newMark)
    {
        const std::lock_guard<std::mutex> hold (lock);
        mark = newMark;
    }

    std::vector<Heard> all() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        return heard;
    }

    size_t size() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        return heard.size();
    }

    int count (RunEvent::Kind kind) const
    {
        const std::lock_guard<std::mutex> hold (lock);
        return (int) std::count_if (heard.begin(), heard.end(), [kind] (const Heard& h) { return h.event.kind == kind; });
    }

    /** How many endings were heard: a run sends exactly one. */
    int endings() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        return (int) std::count_if (heard.begin(), heard.end(), [] (const Heard& h) { return h.event.isEnding(); });
    }

    bool hasEnded() const { return endings() > 0; }

    /** The first ending heard, if any. */
    std::optional<RunEvent> endingEvent() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        const auto found = std::find_if (heard.begin(), heard.end(), [] (const Heard& h) { return h.event.isEnding(); });
        return found == heard.end() ? std::nullopt : std::optional<RunEvent> (found->event);
    }

    std::optional<RunEnding> ending() const
    {
        const auto event = endingEvent();
        return event ? std::optional<RunEnding> (RunEnding::of (*event)) : std::nullopt;
    }

    /** The last event heard is an ending, and the only one. */
    bool endedOnceAndLast() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        const auto endingCount = std::count_if (heard.begin(), heard.end(), [] (const Heard& h) { return h.event.isEnding(); });
        return endingCount == 1 && heard.back().event.isEnding();
    }

    std::vector<double> progressValues() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        std::vector<double> values;

        for (const auto& h : heard)
            if (h.event.kind == RunEvent::Kind::progress)
                values.push_back (h.event.share);

        return values;
    }

    juce::StringArray lines() const
    {
        const std::lock_guard<std::mutex> hold (lock);
        juce::StringArray result;

        for (const auto& h : heard)
            if (h.event.kind == RunEvent::Kind::status)
                result.add (h.event.line);

        return result;
    }

    juce::String lastLine() const
    {
        const auto all = lines();
        return all.isEmpty() ? juce::String() : all[all.size() - 1];
    }

    /** The first event of that kind, if any. */
    std::optional<RunEvent> first (RunEvent::Kind kind) const
    {
        const std::lock_guard<std::mutex> hold (lock);
        const auto found = std::find_if (heard.begin(), heard.end(), [kind] (const Heard& h) { return h.event.kind == kind; });
        return found == heard.end() ? std::nullopt : std::optional<RunEvent> (found->event);
    }

    void clear()
    {
        const std::lock_guard<std::mutex> hold (lock);
        heard.clear();
    }

private:
    mutable std::mutex lock;
    std::vector<Heard> heard;
    int mark = 0;
};

/** Stands in for the wizard as the window's connection's owner: keeps what it hears. */
class RecordingOwner final : public BootLoaderOwner,
                             public HeardEvents
{
public:
    void handleRunEvent (const RunEvent& event) override { hear (event); }
};

/** Stands in for the command line as an UpdateRun's sink: keeps what it hears, and may act on
    an event (ask the run to stop, say) on the run's thread as it comes. */
class RecordingSink final : public RunEventSink,
                            public HeardEvents
{
public:
    RecordingSink() = default;
    explicit RecordingSink (std::function<void (const RunEvent&)> onEvent) : react (std::move (onEvent)) {}

    void handleEvent (const RunEvent& event) override
    {
        hear (event);

        if (react != nullptr)
            react (event);
    }

private:
    std::function<void (const RunEvent&)> react;
};
