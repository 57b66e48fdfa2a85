#pragma once

#include "bootloader/UnitSearch.h"
#include "bootloader/UnitWatch.h"
#include "bootloader/core/RunEvent.h"
#include "wizard/WizardState.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

/** The wizard's moves, as a table: from each screen, on each thing that happens, the screen
    that follows and what the wizard must do on the way. It holds no window, connection, watch
    or clock: MainContentComponent tells it what happened and carries out the step it returns. */
class WizardFlow final
{
public:
    /** What happened. */
    struct Event
    {
        enum class Kind
        {
            opened,        // the wizard has been built
            mainButton,    // START, NEXT, RETRY or CLOSE, as the screen has it
            unitArrived,   // the watch saw a unit settle: unitPath
            run            // the connection said something: run, with search and record
        };

        Kind kind = Kind::opened;
        std::string unitPath;
        RunEvent run;
        UnitSearch search = UnitSearch::searching;   // how the connection's search stands now
        juce::File record;                           // where the connection keeps its record

        static Event of (Kind kind);
        static Event arrival (const std::string& path);
        static Event fromRun (const RunEvent& event, UnitSearch search = UnitSearch::searching, const juce::File& record = {});
    };

    /** What the wizard does, in this order: stop the watch, end the connection, set the
        progress, lay out the screen, start a connection, show the text, start a watch, quit. */
    struct Step
    {
        std::optional<WizardState> screen;   // enter this screen
        bool stopWatch = false;
        bool endConnection = false;
        bool startConnection = false;             // after the old one has gone
        std::string unitPath;                     // the unit it opens; empty: the first listed
        std::optional<juce::String> text;         // the panel's new text
        std::optional<double> progress;           // the bar's new value; -1 moves to and fro
        std::optional<UnitWatch::Counts> watch;   // from now on such a unit starts the update
        bool quit = false;

        /** True when nothing is to be done. */
        bool isEmpty() const noexcept;
    };

    /** The step that event calls for, with the flow moved on; an empty step for an event
        that does nothing on the current screen. */
    Step handle (const Event& event);

    /** The screen shown now: blank until opened. */
    WizardState getScreen() const noexcept { return screen; }

    /** The watch started for the current screen, if any. */
    std::optional<UnitWatch::Counts> getWatch() const noexcept { return watch; }

    /** The record named under a failure screen's text; none before a run failed. */
    const juce::File& getRecord() const noexcept { return record; }

    /** The bar's value while indeterminate. */
    static constexpr double indeterminate = -1.0;

private:
    Step onMainButton();
    Step onRunEvent (const Event& event);
    Step onEnding (const Event& event);
    /** Enters a screen whose text is its own; a watch for it, if it has one, starts after it. */
    Step enter (WizardState next, const juce::String& text);
    /** A fresh connection, the old one gone first, opening unitPath (or the first listed). */
    Step startRun (const std::string& unitPath);
    void showLine (const juce::String& line, Step& step);
    /** The running connection's line, with the version and the caution under it once the unit is written. */
    juce::String withWritingLines (const juce::String& line) const;
    /** Under a failure screen's text: the line naming the kept record, or nothing. */
    juce::String recordLine() const;

    WizardState screen = WizardState::blank;
    std::optional<UnitWatch::Counts> watch;
    juce::File record;
    juce::String runLine;        // the running connection's latest line
    juce::String earlierLine;    // the one before it, which a stall's own line replaced
    juce::String resumeLine;     // while stalled: what a resumed run shows again
    juce::String writingLines;   // once the unit is identified: the firmware it gets, and the caution
};
