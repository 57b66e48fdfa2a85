/*
 * Drives WizardFlow as a plain object and compares the step it returns for one event with an
 * expected step. A row of the table names a starting walk, one event, the expected step and the
 * screen afterwards; the parameterized test replays the walk on a new flow, handles the event and
 * checks the returned step field by field. Small builders wrap RunEvent values in the form the
 * flow handles and pass one shared record file, so texts that end in the record can be compared
 * exactly. The FlowStory tests cover what one step cannot show: the line kept over several stalls,
 * a second run after a first, and the lines added once a unit is identified.
 */
#include "bootloader/BootLoader.h"
#include "bootloader/FailureText.h"
#include "wizard/ScreenTexts.h"
#include "wizard/WizardFlow.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

/*  The wizard's moves without a window: from a screen reached as a user and a connection
    would reach it, one thing happens, and the screen and the wizard's actions are compared
    with what the product promises. */
namespace
{
    using Event = WizardFlow::Event;
    using Kind = RunEvent::Kind;
    using Counts = UnitWatch::Counts;

    const juce::File runRecord ("/var/lib/quelbrin/run-3.txt");
    // Built with describeRecord, so the rows check that the record stands last in a text, set off
    // by an empty line, without fixing its wording here.
    const juce::String recordLine = "\n\n" + describeRecord (runRecord);
    const char* const arrivedPath = "/dev/hidraw7";
    // In the walks this line comes just before the stalled event. The flow shows it, but must not
    // take it for the line that a resumption gives back.
    const juce::String stallLine = BootLoader::noResponseLine;
    // Stands between the interrupted line and the record on a stall. It is spelled out here, so a
    // change of the flow's wording fails these tests.
    const juce::String stallAdvice = "\n\nCheck the USB cable and that the Compressor is on, then click \"RETRY\".";
    const char* const refusal = "The Ostrel image cannot be sent: line 12 is not a record";

    // One event serves for START, NEXT, RETRY and CLOSE: the screen the flow is on decides what
    // the click does.
    Event button() { return Event::of (Event::Kind::mainButton); }

    // The search result travels beside the run event because it picks the watch after a failure:
    // with the same reason noUnit, a search of noUnit gives unitsThere and one of givenUp gives
    // arrivalsOnly.
    Event runEvent (Kind kind, UnitSearch search = UnitSearch::opened)
    {
        return Event::fromRun (RunEvent::of (kind), search, runRecord);
    }

    Event line (const juce::String& text) { return Event::fromRun (RunEvent::statusLine (text), UnitSearch::opened, runRecord); }

    // The check ends up in the text of the final screen, so a row must pass the same value to this
    // builder and to getScreenText.
    Event ending (Kind kind, UpdateCheck check)
    {
        auto event = runEvent (kind);
        event.run.check = check;
        return event;
    }

    // A row may pass an empty file for a run without a record; the expected text then ends after
    // the failure's description.
    Event failure (ConnectionFailure::Reason reason, UnitSearch search, const juce::File& record = runRecord)
    {
        return Event::fromRun (RunEvent::failed ({ reason }), search, record);
    }

    // The refusal travels in run.line, and the flow shows that line itself on the RETRY screen,
    // followed by the record.
    Event refused()
    {
        auto event = runEvent (Kind::imageRefused);
        event.run.line = refusal;
        return event;
    }

    // Both values lead to the same screen and the same watch; flashTouched changes only what the
    // text says about the unit.
    Event gone (bool flashTouched)
    {
        auto event = runEvent (Kind::unitGone);
        event.run.flashTouched = flashTouched;
        return event;
    }

    Event progress (double share)
    {
        auto event = runEvent (Kind::progress);
        event.run.share = share;
        return event;
    }

    /** The screen a row starts from, and how a user and a connection get there. */
    struct From
    {
        const char* name;
        // Handled in order by a new flow before the row's own event. The steps returned on the way
        // are not checked.
        std::vector<Event> walk;
    };

    // Must stay above the From constants: objects in one file are initialized in the order of
    // their definition, and the walks below copy this event.
    const auto opened = Event::of (Event::Kind::opened);
    // No event at all, so the row's event is the first that the new flow handles.
    const From blank { "blank", {} };
    const From welcome { "welcome", { opened } };
    const From enterUpdateMode { "enterUpdateMode", { opened, button() } };
    // The last line matters: "Programming..." is the text that a stall on this screen keeps above
    // its advice.
    const From updating { "updating", { opened, button(), button(), line ("Checking device..."), line ("Programming...") } };
    // Two lines come before the stall. A resumption must skip the stall line and give back
    // "Programming...", the one before it.
    const From stalled { "stalled", { opened, button(), button(), line ("Programming..."), line (stallLine), runEvent (Kind::stalled) } };
    // A line said during the stall replaces the kept one, so a resumption from here shows "CRC:
    // 18.-57" and no longer "Programming...".
    const From stalledThenLine { "stalledThenALine", { opened, button(), button(), line ("Programming..."), line (stallLine), runEvent (Kind::stalled), line ("CRC: 18.-57") } };
    const From retryNoUnit { "retryAfterNoUnit", { opened, button(), button(), failure (ConnectionFailure::Reason::noUnit, UnitSearch::noUnit) } };
    // The same screen as after a missing unit, but with no watch: an arrival here starts nothing,
    // while from retryNoUnit it starts a run.
    const From retryRefused { "retryAfterARefusedImage", { opened, button(), button(), refused() } };
    const From retryGone { "retryAfterAGoneUnit", { opened, button(), button(), line ("Programming..."), gone (true) } };
    const From verificationFailed { "verificationFailed", { opened, button(), button(), runEvent (Kind::verificationFailed) } };
    const From upToDate { "upToDate", { opened, button(), button(), ending (Kind::finished, UpdateCheck::verified) } };
    const From notStarted { "notStarted", { opened, button(), button(), ending (Kind::startNotWritten, UpdateCheck::verified) } };

    /** What the step must say; a field left unset says nothing is done about it. */
    struct Expected
    {
        std::optional<WizardState> screen;
        juce::String text;   // the panel's new text; empty: the text stays
        bool startConnection = false;
        bool endConnection = false;
        // For a row that enters a screen, this is compared with the flow's own watch as well as
        // with the step.
        std::optional<Counts> watch;
        std::optional<double> progress;
        bool quit = false;
        // Empty when no particular unit is asked for, as after a click; an arrival hands on the
        // path of the unit that came.
        const char* unitPath = "";
    };

    // The start is held by reference, and the test recognizes starts that have a watch by their
    // address. GoogleTest copies the rows, but a copied reference still names the same From
    // object. A row must therefore refer to one of the named constants, not to a copy of it.
    struct Row
    {
        const char* name;
        const From& from;
        Event event;
        Expected expected;
        WizardState screenAfter;   // where the flow stands afterwards
    };

    // GoogleTest finds this function by the namespace of Row, so it has to stay beside the type.
    // Without it a failing row is printed as raw bytes.
    void PrintTo (const Row& row, std::ostream* os) { *os << row.name; }

    // The caller passes the record's paragraph ready made: recordLine, or an empty string for a
    // run that has none.
    const auto retryText = [] (ConnectionFailure::Reason reason, const juce::String& record) {
        // The headline, why and what to do in one line, and the record: no more.
        return "There is problem with connection:\n\n" + describeFailure ({ reason }) + record;
    };

    // The same step is expected whether a click or an arrival starts the run. Since endConnection
    // stays false, a RETRY on a stalled or failed run must not ask for the old connection to be
    // ended separately. The progress value is set too, so a share such as 0.25 from an earlier run
    // does not stay on the bar.
    Expected startsARun (const char* path = "")
    {
        Expected expected;
        expected.screen = WizardState::updating;
        expected.text = "Connecting...";
        expected.startConnection = true;
        expected.progress = -1.0;
        expected.unitPath = path;
        return expected;
    }

    // Leaves the watch unset, which is itself a check: the flow must then have no watch on the new
    // screen.
    Expected enters (WizardState screen, const juce::String& text)
    {
        Expected expected;
        expected.screen = screen;
        expected.text = text;
        return expected;
    }

    // Takes the step by value, so the shared constant "nothing" is never changed: with (nothing,
    // quit = true) gives a step that only quits.
    Expected with (Expected expected, const std::function<void (Expected&)>& change)
    {
        change (expected);
        return expected;
    }

    const Expected nothing {};

    // Takes the headline from the screen's own text, where retryText spells it out, and joins the
    // reason with a single line break.
    const auto goneText = [] (bool flashTouched) {
        return getScreenText (WizardState::updateRetry) + "\n" + describeUnitGone (flashTouched, StartAgain::retryButton) + recordLine;
    };

    // The names become test names, so they must differ from each other and hold only letters,
    // digits and underscores. Many rows come in pairs that show the limits of a rule: the same
    // arrival starts a run from enterUpdateMode, retryNoUnit and retryGone, and does nothing on
    // welcome, updating, stalled, upToDate or after a refused image.
    const Row rows[] = {
        // The user's way through, button by button.
        { "openedShowsWelcome", blank, opened, enters (WizardState::welcome, getScreenText (WizardState::welcome)), WizardState::welcome },
        { "startAsksForUpdateModeAndWatchesForAnyUnit", welcome, button(),
          with (enters (WizardState::enterUpdateMode, getScreenText (WizardState::enterUpdateMode)), [] (Expected& e) { e.watch = Counts::unitsThere; }),
          WizardState::enterUpdateMode },
        { "nextStartsARunOnTheFirstUnitListed", enterUpdateMode, button(), startsARun(), WizardState::updating },
        { "aUnitSettlingStartsARunOnThatUnit", enterUpdateMode, Event::arrival (arrivedPath), startsARun (arrivedPath), WizardState::updating },
        { "theHiddenButtonDoesNothingWhileUpdating", updating, button(), nothing, WizardState::updating },
        { "noWatchWhileUpdating", updating, Event::arrival (arrivedPath), nothing, WizardState::updating },
        { "closeQuitsWhenUpToDate", upToDate, button(), with (nothing, [] (Expected& e) { e.quit = true; }), WizardState::upToDate },
        { "closeQuitsWhenNotStarted", notStarted, button(), with (nothing, [] (Expected& e) { e.quit = true; }), WizardState::notStarted },
        { "nothingWatchesOnWelcome", welcome, Event::arrival (arrivedPath), nothing, WizardState::welcome },

        // What a running connection says.
        { "aLineReplacesThePanelText", updating, line ("Erasing..."), with (nothing, [] (Expected& e) { e.text = "Erasing..."; }), WizardState::updating },
        { "progressReachesTheBar", updating, progress (0.25), with (nothing, [] (Expected& e) { e.progress = 0.25; }), WizardState::updating },
        // The failed connection is alive until RETRY, and its line still replaces the text.
        { "aKeptConnectionsLineReplacesTheText", retryNoUnit, line ("Checking device..."),
          with (nothing, [] (Expected& e) { e.text = "Checking device..."; }), WizardState::updateRetry },

        // Each ending, and what it keeps.
        { "noUnitFoundWatchesForAnyUnit", updating, failure (ConnectionFailure::Reason::noUnit, UnitSearch::noUnit),
          with (enters (WizardState::updateRetry, retryText (ConnectionFailure::Reason::noUnit, recordLine)), [] (Expected& e) { e.watch = Counts::unitsThere; }),
          WizardState::updateRetry },
        // The deadline came first: a unit listed now was there all along and could not be opened in time.
        { "aSearchGivenUpWatchesForArrivalsOnly", updating, failure (ConnectionFailure::Reason::noUnit, UnitSearch::givenUp),
          with (enters (WizardState::updateRetry, retryText (ConnectionFailure::Reason::noUnit, recordLine)), [] (Expected& e) { e.watch = Counts::arrivalsOnly; }),
          WizardState::updateRetry },
        { "aUnitInUseWatchesForArrivalsOnlyAndNamesNoMissingRecord", updating, failure (ConnectionFailure::Reason::inUse, UnitSearch::inUse, {}),
          with (enters (WizardState::updateRetry, retryText (ConnectionFailure::Reason::inUse, {})), [] (Expected& e) { e.watch = Counts::arrivalsOnly; }),
          WizardState::updateRetry },
        // Whatever it holds, a gone unit plugged in again arrives anew: it is updated by itself.
        { "aGoneUnitOffersRetryAndWatchesForItsReturn", updating, gone (true),
          with (enters (WizardState::updateRetry, goneText (true)), [] (Expected& e) { e.watch = Counts::arrivalsOnly; }), WizardState::updateRetry },
        { "aUnitGoneBeforeTheEraseSaysItIsUntouched", updating, gone (false),
          with (enters (WizardState::updateRetry, goneText (false)), [] (Expected& e) { e.watch = Counts::arrivalsOnly; }), WizardState::updateRetry },
        { "aStalledUnitThatGoesSaysSo", stalled, gone (true),
          with (enters (WizardState::updateRetry, goneText (true)), [] (Expected& e) { e.watch = Counts::arrivalsOnly; }), WizardState::updateRetry },
        { "noHidLibraryOffersRetryWithItsOwnWords", updating, failure (ConnectionFailure::Reason::noHidapi, UnitSearch::noHidapi),
          with (enters (WizardState::updateRetry, retryText (ConnectionFailure::Reason::noHidapi, recordLine)), [] (Expected& e) { e.watch = Counts::arrivalsOnly; }),
          WizardState::updateRetry },
        { "aRefusedImageOffersRetryAndWatchesNothing", updating, refused(), enters (WizardState::updateRetry, refusal + recordLine), WizardState::updateRetry },
        { "finishedEndsTheConnectionAndSaysHowItWasChecked", updating, ending (Kind::finished, UpdateCheck::enciphered),
          with (enters (WizardState::upToDate, getScreenText (WizardState::upToDate, UpdateCheck::enciphered)), [] (Expected& e) { e.endConnection = true; }),
          WizardState::upToDate },
        { "verificationFailedKeepsTheConnection", updating, runEvent (Kind::verificationFailed),
          enters (WizardState::verificationFailed, getScreenText (WizardState::verificationFailed) + recordLine), WizardState::verificationFailed },
        { "startNotWrittenEndsTheConnection", updating, ending (Kind::startNotWritten, UpdateCheck::unverified),
          with (enters (WizardState::notStarted, getScreenText (WizardState::notStarted, UpdateCheck::unverified) + recordLine), [] (Expected& e) { e.endConnection = true; }),
          WizardState::notStarted },
        { "anIdentifyOnlyAnswerMovesNothing", updating, runEvent (Kind::modelAnswered), nothing, WizardState::updating },

        // The stall, a screen of its own.
        { "aStallOffersRetryUnderItsLineAndTheRecord", updating, runEvent (Kind::stalled),
          enters (WizardState::stalled, "Programming..." + stallAdvice + recordLine), WizardState::stalled },
        { "aResumedRunShowsItsLineAgain", stalled, runEvent (Kind::resumed), enters (WizardState::updating, "Programming..."), WizardState::updating },
        { "aResumedRunKeepsALineSaidWhileStalled", stalledThenLine, runEvent (Kind::resumed), enters (WizardState::updating, "CRC: 18.-57"), WizardState::updating },
        { "retryOnAStallStartsOver", stalled, button(), startsARun(), WizardState::updating },
        { "aStalledRunMayStillFinish", stalled, ending (Kind::finished, UpdateCheck::verified),
          with (enters (WizardState::upToDate, getScreenText (WizardState::upToDate)), [] (Expected& e) { e.endConnection = true; }),
          WizardState::upToDate },
        { "aResumptionWithoutAStallMovesNothing", updating, runEvent (Kind::resumed), nothing, WizardState::updating },
        { "aSecondStallMovesNothing", stalled, runEvent (Kind::stalled), nothing, WizardState::stalled },
        { "noWatchOnAStall", stalled, Event::arrival (arrivedPath), nothing, WizardState::stalled },

        // The screens after an ending.
        { "retryAfterNoUnitStartsARun", retryNoUnit, button(), startsARun(), WizardState::updating },
        { "aUnitArrivingAfterNoUnitStartsARunOnIt", retryNoUnit, Event::arrival (arrivedPath), startsARun (arrivedPath), WizardState::updating },
        { "theGoneUnitPluggedInAgainStartsARunOnIt", retryGone, Event::arrival (arrivedPath), startsARun (arrivedPath), WizardState::updating },
        { "aUnitArrivingAfterARefusedImageStartsNothing", retryRefused, Event::arrival (arrivedPath), nothing, WizardState::updateRetry },
        { "aLateEndingOnRetryMovesNothing", retryNoUnit, ending (Kind::finished, UpdateCheck::verified), nothing, WizardState::updateRetry },
        { "retryAfterAFailedVerificationWritesAgain", verificationFailed, button(), startsARun(), WizardState::updating },
        { "endingsOutsideARunMoveNothing", welcome, runEvent (Kind::verificationFailed), nothing, WizardState::welcome },
        { "aRunWritesNothingUnaskedOnceUpToDate", upToDate, Event::arrival (arrivedPath), nothing, WizardState::upToDate },
    };

    // GoogleTest builds a new fixture for each row, so no screen, line or watch passes from one
    // row to the next.
    class Flow : public ::testing::TestWithParam<Row>
    {
    protected:
        WizardFlow flow;
    };

    // Replays the walk, handles the row's event once, then compares the step first and the state
    // of the flow after it. The checks are EXPECTs, so one failing row shows all its differences
    // together.
    TEST_P (Flow, TakesTheStepThatRowSays)
    {
        const auto& row = GetParam();

        for (const auto& event : row.from.walk)
            flow.handle (event);

        const auto step = flow.handle (row.event);
        const auto& expected = row.expected;

        EXPECT_EQ (step.screen, expected.screen);
        // An unset text and an empty one compare as equal here, which is how an empty
        // Expected::text can mean that the text stays.
        EXPECT_EQ (step.text.value_or (juce::String()).toStdString(), expected.text.toStdString());
        EXPECT_EQ (step.startConnection, expected.startConnection);
        EXPECT_EQ (step.unitPath, expected.unitPath);
        EXPECT_EQ (step.endConnection, expected.endConnection);
        // Two optionals are equal when both are unset or both hold the same value, so a watch the
        // row does not mention fails the test.
        EXPECT_EQ (step.watch, expected.watch);
        EXPECT_EQ (step.progress, expected.progress);
        EXPECT_EQ (step.quit, expected.quit);

        // A step that enters a screen ends the watch of the one it leaves.
        const auto leavesAWatch = &row.from == &enterUpdateMode || &row.from == &retryNoUnit || &row.from == &retryGone;
        // From enterUpdateMode a click enters another screen, so stopWatch must be true. From
        // retryNoUnit a status line changes only the text, and the watch must go on. A row that
        // starts from another screen with a watch needs its From constant added to the list above.
        EXPECT_EQ (step.stopWatch, expected.screen.has_value() && leavesAWatch);

        // Needed even where the step names no screen: a flow that moved without saying so in its
        // step would be caught only here.
        EXPECT_EQ (flow.getScreen(), row.screenAfter);

        // Without a new screen the watch of the starting screen goes on. After a line on
        // retryNoUnit the flow still counts unitsThere while the row's watch is unset, so
        // comparing the two would fail.
        if (expected.screen.has_value())
        {
            EXPECT_EQ (flow.getWatch(), expected.watch) << "the new screen's watch, or none";
        }
    }

    INSTANTIATE_TEST_SUITE_P (Wizard, Flow, ::testing::ValuesIn (rows),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST (FlowStory, EachStallOfARunGivesBackTheLineItInterrupted)
    {
        // The first stall interrupts "Programming..." and the second "CRC: 18.-57". A flow that
        // kept the line of the first stall would give back the wrong one at the end.
        WizardFlow flow;

        for (const auto& event : stalled.walk)
            flow.handle (event);

        EXPECT_EQ (flow.handle (runEvent (Kind::resumed)).text, juce::String ("Programming..."));
        flow.handle (line ("CRC: 18.-57"));
        // Sent as an ordinary status line: it becomes the text shown, but the line before it must
        // remain the one to give back.
        flow.handle (line (stallLine));
        EXPECT_EQ (flow.handle (runEvent (Kind::stalled)).text, stallLine + stallAdvice + recordLine);
        EXPECT_EQ (flow.handle (runEvent (Kind::resumed)).text, juce::String ("CRC: 18.-57"));
        EXPECT_EQ (flow.getScreen(), WizardState::updating);
    }

    // Stalls once, starts over with RETRY and stalls again before the new run has said anything,
    // so whatever is left from the first run would show in the text.
    TEST (FlowStory, ANewRunForgetsTheStallAndTheRecordOfTheOldOne)
    {
        WizardFlow flow;

        for (const auto& event : stalled.walk)
            flow.handle (event);

        flow.handle (button());   // RETRY
        EXPECT_EQ (flow.getScreen(), WizardState::updating);

        // No line yet from the new run: a stall shows the screen's own, and the new run's record.
        const juce::File newRecord ("/var/lib/quelbrin/run-4.txt");
        // Calls fromRun directly because runEvent would pass the old record. The text must be
        // built from "Connecting...", not from the "Programming..." of the first run.
        const auto step = flow.handle (Event::fromRun (RunEvent::of (Kind::stalled), UnitSearch::opened, newRecord));
        EXPECT_EQ (step.text, "Connecting..." + stallAdvice + "\n\n" + describeRecord (newRecord));
        EXPECT_EQ (flow.getRecord(), newRecord);
        EXPECT_EQ (flow.handle (runEvent (Kind::resumed)).text, juce::String ("Connecting..."));
    }

    // The model chooses the unit's name in the text: the tests below expect different names for 5
    // and 4, with the same variant.
    Event identified (uint8_t model, const char* version)
    {
        auto event = runEvent (Kind::identified);
        event.run.model = model;
        event.run.variant = 1;
        event.run.version = version;
        return event;
    }

    // From the identify answer (the erase goes out with it) until the run ends, the panel
    // says which firmware goes to which unit, and asks for the unit to be left alone.
    TEST (FlowStory, AnIdentifiedUnitNamesItsFirmwareAndTheCautionStaysUntilTheRunEnds)
    {
        // Begins with a line break because the flow puts these two lines under whatever status
        // line is current.
        const juce::String tarvikLines = "\nWriting firmware 1.81 to the Tarvik unit."
                                         "\nKeep the Compressor connected and switched on.";
        WizardFlow flow;

        for (const auto& event : { opened, button(), button(), line ("Checking device...") })
            flow.handle (event);

        // The identify answer brings no line of its own, so the flow repeats the last one with the
        // two lines under it. It has to keep the bare line apart from them, or the next text would
        // carry them twice.
        EXPECT_EQ (flow.handle (identified (5, "1.81")).text, "Checking device..." + tarvikLines);
        EXPECT_EQ (flow.handle (line ("Erasing...")).text, "Erasing..." + tarvikLines);
        EXPECT_EQ (flow.handle (line (UpdateProtocol::checkingLine)).text, UpdateProtocol::checkingLine + tarvikLines);

        // A stall asks for RETRY, which may mean the cable: no caution there, and it comes back with the run.
        flow.handle (line (stallLine));
        EXPECT_EQ (flow.handle (runEvent (Kind::stalled)).text, stallLine + stallAdvice + recordLine);
        // The line before the stall comes back together with the unit's two lines, although the
        // stall's own text had left them out.
        EXPECT_EQ (flow.handle (runEvent (Kind::resumed)).text, UpdateProtocol::checkingLine + tarvikLines);

        const auto ended = flow.handle (ending (Kind::finished, UpdateCheck::enciphered)).text.value_or ("");
        // Looks for the caution alone; the table already compares the whole text of this ending.
        EXPECT_FALSE (ended.contains ("Keep the Compressor")) << ended;

        // The next run names its own unit, once it has said which it is.
        WizardFlow next;

        // This run is identified before any status line, and with another model, so the name and
        // the version must come from this event.
        for (const auto& event : { opened, button(), button(), identified (4, "1.91") })
            next.handle (event);

        EXPECT_EQ (next.handle (line ("Erasing...")).text, juce::String ("Erasing...\nWriting firmware 1.91 to the Ostrel unit.\n") + cautionLine);
        next.handle (runEvent (Kind::verificationFailed));
        // The old run had named its unit. The bare "Connecting..." shows that starting over drops
        // that name until the new run is identified.
        EXPECT_EQ (next.handle (button()).text, juce::String ("Connecting...")) << "RETRY starts with no unit named";
    }

    // Checks the step through isEmpty, which the table does not call. The click at the end is the
    // counter-check: it moves the flow on, so isEmpty must then be false.
    TEST (FlowStory, AnEventThatMovesNothingLeavesAnEmptyStep)
    {
        WizardFlow flow;
        flow.handle (opened);
        EXPECT_TRUE (flow.handle (opened).isEmpty()) << "the wizard opens once";
        // An ending that comes while the welcome screen is up belongs to no run and must be
        // ignored.
        EXPECT_TRUE (flow.handle (runEvent (Kind::finished)).isEmpty());
        EXPECT_FALSE (flow.handle (button()).isEmpty());
    }
}
