/*
 * Turns the events of one update run into JSON lines, messages for a person, a progress bar and an
 * exit status. handleEvent is the run's way in: it sorts the events, and an ending goes either to
 * updateFinished, the success, or to fail, where the other endings meet. The outcome is held in
 * `ended` and `status`; once the run has ended, a later failure or progress is dropped. The last
 * share is kept in `progress`, so that a step which closes the bar can first bring it up to date.
 * Nothing here locks, so calls must come one at a time.
 */
#include "cli/UpdateSession.h"

#include "bootloader/FailureText.h"
#include "cli/CommandLine.h"
#include "cli/Json.h"

#include <cmath>
#include <cstdio>

namespace
{
    constexpr int barWidth = 40;
    constexpr int wholePercent = 100;

    int exitStatusFor (ConnectionFailure::Reason reason)
    {
        // There is no default case, so a compiler that checks switches over enums can point out a
        // reason added later and not mapped here. The return after the switch serves a value that
        // is none of the enumerators.
        switch (reason)
        {
            case ConnectionFailure::Reason::noUnit: return ExitStatus::noUnit;
            case ConnectionFailure::Reason::notOpenable: return ExitStatus::notOpenable;
            case ConnectionFailure::Reason::inUse: return ExitStatus::inUse;
            case ConnectionFailure::Reason::unsupportedModel: return ExitStatus::unsupportedModel;
            case ConnectionFailure::Reason::noHidapi: return ExitStatus::noHidapi;
        }

        return ExitStatus::noUnit;
    }
}

//==============================================================================
const char* reasonName (ConnectionFailure::Reason reason)
{
    // Programs that read the JSON events match on these names, so changing one breaks them.
    switch (reason)
    {
        case ConnectionFailure::Reason::noUnit: return "no-unit";
        case ConnectionFailure::Reason::notOpenable: return "not-openable";
        case ConnectionFailure::Reason::inUse: return "in-use";
        case ConnectionFailure::Reason::unsupportedModel: return "unsupported-model";
        case ConnectionFailure::Reason::noHidapi: return "no-hid";
    }

    return "unknown";
}

//==============================================================================
UpdateSession::UpdateSession (Output outputToUse, std::function<void()> giveUpOnTheRun)
    : output (outputToUse),
      giveUp (std::move (giveUpOnTheRun))
{
}

void UpdateSession::handleEvent (const RunEvent& event)
{
    using Kind = RunEvent::Kind;

    switch (event.kind)
    {
        case Kind::identified: unitIdentified (event); break;
        case Kind::status: statusLine (event.line); break;

        case Kind::progress:
            progress = event.share;
            reportProgress();
            break;

        // Nothing reaches the unit after the command line has given up: the run stops before
        // its next step, so no late answer carries it on behind the stall.
        case Kind::stalled: giveUp(); break;

        case Kind::finished: updateFinished (event.check); break;
        case Kind::startNotWritten: startNotWritten (event.check); break;
        case Kind::verificationFailed: fail (ExitStatus::verificationFailed, "verification-failed", UpdateProtocol::verificationFailedLine); break;
        case Kind::imageRefused: fail (ExitStatus::imageRefused, "image-refused", event.line.toStdString()); break;
        case Kind::stopped: stopped (event); break;
        case Kind::unitGone: unitGone (event); break;

        case Kind::connectionFailed:
            // One failure is told three ways: a number for the shell, a fixed name for a program
            // and a sentence for a person.
            fail (exitStatusFor (event.failure.reason), reasonName (event.failure.reason), describeFailure (event.failure).toStdString());
            break;

        // Nothing is printed for these. They are listed rather than left to a default, so that a
        // new kind has to be placed on purpose.
        case Kind::resumed:
        case Kind::requestWritten:
        case Kind::answerReceived:
        case Kind::timedOut:
        case Kind::barrierSent:
        case Kind::checksumCompared:
        case Kind::note:
        case Kind::modelAnswered:
            break;
    }
}

std::string UpdateSession::modelName (uint8_t model, uint8_t variant)
{
    return juce::String (UpdateProtocol::modelName (model, variant)).toLowerCase().toStdString();
}

void UpdateSession::unitIdentified (const RunEvent& identified)
{
    // The pair is the bootloader's, for support; a person reads the firmware's own version.
    const auto pair = std::to_string (identified.model) + "." + std::to_string (identified.variant);
    const auto version = identified.version.toStdString();
    // Model 4 with variant 1 gives the pair "4.1".
    output.event (JsonLine().text ("event", "identified").text ("model", modelName (identified.model, identified.variant)).text ("pair", pair).text ("version", version).str());
    // The erase is announced along with the identification: no event handled here reports it
    // separately.
    output.event (JsonLine().text ("event", "erasing").str());
    output.tell (std::string ("Found the ") + UpdateProtocol::modelName (identified.model, identified.variant) + " unit: writing firmware " + version);
}

void UpdateSession::statusLine (const juce::String& line)
{
    if (line != UpdateProtocol::checkingLine)
        return;

    // The bar stands full while the unit checks what it was sent: the step gets its own line.
    reportProgress();
    // The bar has no line end yet; without this the message below would be printed on the bar's
    // own line.
    endBar();
    output.event (JsonLine().text ("event", "checking").str());
    output.tell (line.toStdString());
}

void UpdateSession::updateFinished (UpdateCheck check)
{
    // Has to come before `ended` is set, since reportProgress prints nothing after that.
    reportProgress();
    endBar();
    reportCheck (check);

    if (check == UpdateCheck::unverified)
        output.warn (UpdateProtocol::unverifiedLine);
    else if (check == UpdateCheck::enciphered)
        output.warn (UpdateProtocol::uncheckedLine);

    output.event (JsonLine().text ("event", "started").str());
    output.tell ("The unit is up to date and has started its new firmware.");
    ended = true;
    status = ExitStatus::updated;
}

void UpdateSession::startNotWritten (UpdateCheck check)
{
    // The bar is left open for fail to close. reportCheck prints only events, which appear only
    // with --json, and with --json no bar is drawn.
    reportProgress();
    reportCheck (check);

    // The failure's message says the check in plain words, so the unverified line is not warned apart.
    fail (ExitStatus::startNotWritten, "start-not-written",
          std::string (UpdateProtocol::startNotWrittenLine) + ". " + describeStartNotWritten (check).toStdString());
}

void UpdateSession::stopped (const RunEvent& ending)
{
    // A run given up on after a stall arrives here with stoppedByUser false; the stalled event
    // itself sets no exit status. For the user's stop, flashTouched picks the status: after the
    // erase the unit needs another update, before it the old firmware still stands.
    if (! ending.stoppedByUser)
        fail (ExitStatus::noResponse, "no-response", "There was no response from device");
    else if (ending.flashTouched)
        fail (ExitStatus::stopped, "stopped",
              "stopped after the erase: the unit's firmware is incomplete. The unit stays in update mode with its bootloader, "
              "safe to update again: run the update again to finish it.");
    else
        fail (ExitStatus::interrupted, "interrupted", "stopped before anything was written to the unit: its firmware is unchanged");
}

void UpdateSession::unitGone (const RunEvent& ending)
{
    fail (ExitStatus::unitGone, "unit-gone", describeUnitGone (ending.flashTouched, StartAgain::command).toStdString());
}

void UpdateSession::nameRecordWith (std::function<juce::File()> where)
{
    // Only stored here: the function is called when a failure is reported, so the file may be
    // settled after this call.
    recordFile = std::move (where);
}

void UpdateSession::reportCheck (UpdateCheck check) const
{
    // Both unchecked cases share the event name "unverified", and the reason field tells them
    // apart.
    switch (check)
    {
        case UpdateCheck::verified:
            output.event (JsonLine().text ("event", "verified").str());
            break;

        case UpdateCheck::unverified:
            output.event (JsonLine().text ("event", "unverified").text ("reason", "no-check").text ("message", UpdateProtocol::unverifiedLine).str());
            break;

        case UpdateCheck::enciphered:
            output.event (JsonLine().text ("event", "unverified").text ("reason", "enciphered").text ("message", UpdateProtocol::uncheckedLine).str());
            break;
    }
}

void UpdateSession::reportProgress()
{
    const auto share = progress;

    // A negative share means that no progress has been reported yet.
    if (share < 0.0 || ended)
        return;

    // Rounded down, so that 100 appears only for a full share: 0.999 gives 99.
    const auto percent = (int) std::floor (share * wholePercent);

    // Shares come more finely than percents: 0.501 and 0.509 both give 50, which is printed once.
    if (percent == shownPercent)
        return;

    shownPercent = percent;
    output.event (JsonLine().text ("event", "progress").number ("percent", percent).str());

    if (output.terminal && ! output.quiet && ! output.json)
    {
        // In whole numbers, 50 percent fills 20 of the 40 places and 99 percent fills 39. The
        // share must lie within 0 to 1, so that neither count cast to size_t below is negative.
        const auto filled = percent * barWidth / wholePercent;
        // The carriage return takes the cursor back to the start of the line, so each bar
        // overwrites the last; the padded percent keeps the width constant.
        std::fprintf (stderr, "\r[%s%s] %3d%%", std::string ((size_t) filled, '#').c_str(),
                      std::string ((size_t) (barWidth - filled), '-').c_str(), percent);
        std::fflush (stderr);
        barDrawn = true;
    }
}

void UpdateSession::endBar()
{
    // Does nothing when no bar is open, so callers need not ask first.
    if (barDrawn)
        std::fputs ("\n", stderr);

    barDrawn = false;
}

void UpdateSession::fail (int exitStatus, const std::string& reason, const std::string& message)
{
    // The first ending counts: a stop reported after a failure must not replace its status or
    // print a second message.
    if (ended)
        return;

    endBar();
    // Calling an empty std::function throws, hence the test. An empty path, whether from no
    // function or from an empty File, leaves the record out of both the event and the messages.
    const auto record = recordFile != nullptr ? recordFile().getFullPathName().toStdString() : std::string();
    JsonLine failed;
    failed.text ("event", "failed").text ("reason", reason).text ("message", message).number ("exit", exitStatus);

    if (! record.empty())
        failed.text ("record", record);

    output.event (failed.str());
    output.warn (message);

    if (! record.empty())
        output.warn ("the record of this run: " + record);

    ended = true;
    status = exitStatus;
}
