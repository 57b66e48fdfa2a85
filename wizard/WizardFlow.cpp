#include "wizard/WizardFlow.h"

#include "bootloader/FailureText.h"
#include "wizard/ScreenTexts.h"

#include <utility>

WizardFlow::Event WizardFlow::Event::of (Kind kind)
{
    Event event;
    event.kind = kind;
    return event;
}

WizardFlow::Event WizardFlow::Event::arrival (const std::string& path)
{
    auto event = of (Kind::unitArrived);
    event.unitPath = path;
    return event;
}

WizardFlow::Event WizardFlow::Event::fromRun (const RunEvent& runEvent, UnitSearch search, const juce::File& record)
{
    auto event = of (Kind::run);
    event.run = runEvent;
    event.search = search;
    event.record = record;
    return event;
}

bool WizardFlow::Step::isEmpty() const noexcept
{
    return ! screen.has_value() && ! stopWatch && ! endConnection && ! startConnection && ! text.has_value() && ! progress.has_value() && ! watch.has_value() && ! quit;
}

//==============================================================================
WizardFlow::Step WizardFlow::handle (const Event& event)
{
    switch (event.kind)
    {
        case Event::Kind::opened:
            return screen == WizardState::blank ? enter (WizardState::welcome, getScreenText (WizardState::welcome)) : Step {};

        case Event::Kind::mainButton:
            return onMainButton();

        // Only a screen that watches starts an update by itself.
        case Event::Kind::unitArrived:
            return watch.has_value() ? startRun (event.unitPath) : Step {};

        case Event::Kind::run:
            return onRunEvent (event);
    }

    return {};
}

WizardFlow::Step WizardFlow::onMainButton()
{
    switch (screen)
    {
        case WizardState::welcome:
            return enter (WizardState::enterUpdateMode, getScreenText (WizardState::enterUpdateMode));

        // NEXT, and every RETRY: the kept connection goes and a fresh one takes the first unit listed.
        case WizardState::enterUpdateMode:
        case WizardState::updateRetry:
        case WizardState::verificationFailed:
        case WizardState::stalled:
            return startRun ({});

        case WizardState::upToDate:
        case WizardState::notStarted:
        {
            Step step;
            step.quit = true;
            return step;
        }

        // The button is hidden: the user cannot interrupt a run from the wizard.
        case WizardState::updating:
        case WizardState::blank:
            break;
    }

    return {};
}

WizardFlow::Step WizardFlow::onRunEvent (const Event& event)
{
    using Kind = RunEvent::Kind;

    const auto& run = event.run;
    Step step;

    // Whatever the screen, a live connection's line replaces the panel's text.
    if (run.kind == Kind::status)
    {
        showLine (run.line, step);
        return step;
    }

    if (run.kind == Kind::progress)
    {
        step.progress = run.share;
        return step;
    }

    // Only a running connection moves the wizard on.
    if (screen != WizardState::updating && screen != WizardState::stalled)
        return {};

    if (run.isEnding())
        return onEnding (event);

    switch (run.kind)
    {
        // The stall's own line came just before it: a late answer brings back the one before.
        case Kind::stalled:
            if (screen == WizardState::updating)
            {
                record = event.record;
                resumeLine = earlierLine;
                step = enter (WizardState::stalled, runLine + "\n\n" + getScreenText (WizardState::stalled) + recordLine());
            }
            break;

        case Kind::resumed:
            if (screen == WizardState::stalled)
                step = enter (WizardState::updating, withWritingLines (resumeLine));
            break;

        // From here on the unit is erased and written: say with what, and that it must stay on.
        case Kind::identified:
            if (screen == WizardState::updating)
            {
                writingLines = describeWriting (run);
                step.text = withWritingLines (runLine);
            }
            break;

        default:
            break;
    }

    return step;
}

WizardFlow::Step WizardFlow::onEnding (const Event& event)
{
    using Kind = RunEvent::Kind;
    const auto& run = event.run;
    Step step;

    switch (run.kind)
    {
        case Kind::connectionFailed:
        {
            record = event.record;
            step = enter (WizardState::updateRetry,
                          getScreenText (WizardState::updateRetry) + "\n\n" + describeFailure (run.failure) + recordLine());

            // A unit listed now arrived after the worker found none; any other unit was there
            // and would fail the same way again, so only one plugged in anew counts.
            const auto foundNone = run.failure.reason == ConnectionFailure::Reason::noUnit && event.search == UnitSearch::noUnit;
            watch = foundNone ? UnitWatch::Counts::unitsThere : UnitWatch::Counts::arrivalsOnly;
            step.watch = watch;
            break;
        }

        // Whatever it holds, the unit is in update mode: plugged in again, it arrives anew and is updated.
        case Kind::unitGone:
            record = event.record;
            step = enter (WizardState::updateRetry, getScreenText (WizardState::updateRetry) + "\n" + describeUnitGone (run.flashTouched, StartAgain::retryButton) + recordLine());
            watch = UnitWatch::Counts::arrivalsOnly;
            step.watch = watch;
            break;

        // Refused before the erase: the unit is as it was, and a unit plugged in anew would
        // meet the same image, so nothing starts by itself.
        case Kind::imageRefused:
            record = event.record;
            step = enter (WizardState::updateRetry, run.line + recordLine());
            break;

        case Kind::finished:
            step = enter (WizardState::upToDate, getScreenText (WizardState::upToDate, run.check));
            step.endConnection = true;
            break;

        // The connection stays until RETRY; the unit keeps its wrong flash in update mode, where it is safe.
        case Kind::verificationFailed:
            record = event.record;
            step = enter (WizardState::verificationFailed, getScreenText (WizardState::verificationFailed) + recordLine());
            break;

        // CLOSE, not RETRY: plugged in again, the unit starts its firmware and leaves update mode.
        case Kind::startNotWritten:
            record = event.record;
            step = enter (WizardState::notStarted, getScreenText (WizardState::notStarted, run.check) + recordLine());
            step.endConnection = true;
            break;

        default:
            break;
    }

    return step;
}

//==============================================================================
WizardFlow::Step WizardFlow::enter (WizardState next, const juce::String& text)
{
    Step step;
    step.screen = next;
    step.stopWatch = watch.has_value();
    step.text = text;
    watch.reset();
    screen = next;

    if (next == WizardState::enterUpdateMode)
    {
        watch = UnitWatch::Counts::unitsThere;
        step.watch = watch;
    }

    return step;
}

WizardFlow::Step WizardFlow::startRun (const std::string& unitPath)
{
    auto step = enter (WizardState::updating, getScreenText (WizardState::updating));
    step.startConnection = true;
    step.unitPath = unitPath;
    step.progress = indeterminate;

    // Until the run says something, its line is the screen's own.
    runLine = *step.text;
    earlierLine = runLine;
    resumeLine = {};
    writingLines = {};
    return step;
}

void WizardFlow::showLine (const juce::String& line, Step& step)
{
    earlierLine = std::exchange (runLine, line);

    // Said while stalled, it is what the run shows when it goes on.
    if (screen == WizardState::stalled)
        resumeLine = line;

    step.text = screen == WizardState::updating ? withWritingLines (line) : line;
}

juce::String WizardFlow::withWritingLines (const juce::String& line) const
{
    return writingLines.isEmpty() ? line : line + "\n" + writingLines;
}

juce::String WizardFlow::recordLine() const
{
    const auto line = describeRecord (record);
    return line.isEmpty() ? line : "\n\n" + line;
}
