#include "cli/CommandLine.h"
#include "cli/Json.h"
#include "cli/StopSignals.h"
#include "cli/UnitWait.h"
#include "cli/UpdateSession.h"

#include "BinaryData.h"

#include "bootloader/FailureText.h"
#include "bootloader/UnitList.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace
{
    // list's status when every unit listed answered (or none was asked).
    constexpr int everyUnitAnswered = 0;

    // How often the user's stop is looked for while a run goes on.
    constexpr auto stopLookInterval = std::chrono::milliseconds (50);

    /** Runs the update on this thread to its end; meanwhile a thread of its own waits for the
        user's stop and hands it to the run, which says at once that it stopped, and ends
        where it is once the call it may be held in lets go. */
    void runWatchingForStop (UpdateRun& run, RunEventSink& sink, StopSignals& stop)
    {
        std::atomic<bool> done { false };
        std::thread watcher ([&] {
            while (! done.load())
            {
                if (stop.waitFor (stopLookInterval))
                {
                    run.requestStop (UpdateRun::StopCause::user);
                    return;
                }
            }
        });

        run.run (sink);
        done = true;
        watcher.join();
    }

    /** Hands the run's events on to the session, and has the run's record say once that a
        reader of the output went away, where the run had got to then. The ending stays the
        record's last line: a reader that goes with the last words is not noted. */
    class GoneReaderNote final : public RunEventSink
    {
    public:
        GoneReaderNote (RunEventSink& sessionToTell, const Output& outputToWatch, UpdateRun& runToNote)
            : session (sessionToTell),
              output (outputToWatch),
              run (runToNote)
        {
        }

        void handleEvent (const RunEvent& event) override
        {
            session.handleEvent (event);

            if (noted || event.isEnding())
                return;

            // A pipe whose reader went before anything was written to it says so too.
            output.lookForGoneReaders();

            if (output.readerGone())
            {
                run.note (noteLabel, "the reader of " + output.goneReaders() + " went away: what would go there is dropped, and the run goes on");
                noted = true;
            }
        }

    private:
        static constexpr const char* noteLabel = "output";

        RunEventSink& session;
        const Output& output;
        UpdateRun& run;
        bool noted = false;
    };

    const char* const noUnitListed = "No unit in update mode is attached.";

    /** Says that the command line makes no sense, and, under --json, as an event as well. */
    int badUsage (const std::string& message, bool json)
    {
        if (json)
            std::printf ("%s\n", JsonLine().text ("event", "failed").text ("reason", "bad-usage").text ("message", message).number ("exit", ExitStatus::badUsage).str().c_str());

        std::fprintf (stderr, "quelbrin-cli: %s\nTry 'quelbrin-cli --help'.\n", message.c_str());
        return ExitStatus::badUsage;
    }

    /** Says why the --log file cannot take the run's record: bad usage, before anything is sent. */
    bool logFileIsWritable (const std::string& logFile, bool json)
    {
        if (logFile.empty())
            return true;

        const auto why = RunRecord::whyNotWritable (juce::File::getCurrentWorkingDirectory().getChildFile (logFile));

        if (why.isEmpty())
            return true;

        badUsage ("--log " + logFile + ": the run's record cannot be written there: " + why.toStdString(), json);
        return false;
    }

    ConnectionSettings settingsFor (const std::string& unitPath, bool identifyOnly, const std::string& logFile = {},
                                    std::optional<uint16_t> deviceCrc = std::nullopt)
    {
        ConnectionSettings settings;

        // The figure is for the image this run writes, whichever model the unit turns out to be.
        if (deviceCrc)
        {
            settings.images.ostrel.deviceCrc = deviceCrc;
            settings.images.tarvik.deviceCrc = deviceCrc;
            settings.deviceCrcOrigin = "the command line";
        }

        settings.unitPath = unitPath;
        settings.identifyOnly = identifyOnly;

        // Asking a unit its model is no update run: it leaves no record.
        if (identifyOnly)
            settings.record = RecordPlace::none();
        else if (! logFile.empty())
            settings.record.file = juce::File::getCurrentWorkingDirectory().getChildFile (logFile);

        return settings;
    }

    /** Hears an identify-only run: keeps the answered pair, or why there is none. */
    class Identification final : public RunEventSink
    {
    public:
        explicit Identification (UpdateRun& runToHear) : run (runToHear) {}

        void handleEvent (const RunEvent& event) override
        {
            switch (event.kind)
            {
                case RunEvent::Kind::modelAnswered:
                    pair = std::to_string (event.model) + "." + std::to_string (event.variant);
                    name = UpdateSession::modelName (event.model, event.variant);
                    break;

                case RunEvent::Kind::connectionFailed:
                    if (event.failure.reason == ConnectionFailure::Reason::unsupportedModel)
                    {
                        pair = std::to_string (event.failure.model) + "." + std::to_string (event.failure.variant);
                    }
                    else
                    {
                        reason = reasonName (event.failure.reason);
                        status = statusFor (event.failure.reason);
                    }
                    break;

                case RunEvent::Kind::unitGone:
                    reason = "unit-gone";
                    status = ExitStatus::unitGone;
                    break;

                case RunEvent::Kind::stalled:
                    reason = "no-response";
                    status = ExitStatus::noResponse;
                    run.requestStop (UpdateRun::StopCause::owner);
                    break;

                default:
                    break;
            }
        }

        std::string pair, name, reason;
        /** What `update --unit` would exit with for why the unit could not be asked; 0 once it answered. */
        int status = everyUnitAnswered;

    private:
        static int statusFor (ConnectionFailure::Reason reason) noexcept
        {
            switch (reason)
            {
                case ConnectionFailure::Reason::notOpenable: return ExitStatus::notOpenable;
                case ConnectionFailure::Reason::inUse: return ExitStatus::inUse;
                case ConnectionFailure::Reason::noUnit: return ExitStatus::noUnit;
                case ConnectionFailure::Reason::unsupportedModel: break;
            }

            return everyUnitAnswered;
        }

        UpdateRun& run;
    };

    /** Lists the units; with --identify the status says whether each answered: that of the
        first that could not be asked, as `update --unit` would give it for that unit. */
    int list (const CommandLine& line)
    {
        // A library that cannot start lists nothing, which is no word on what is attached.
        if (! UnitList::hidapiStarts())
        {
            const auto reason = ConnectionFailure::Reason::noHidapi;
            const auto message = describeFailure ({ reason }).toStdString();
            JsonLine failed;
            failed.text ("event", "failed").text ("reason", reasonName (reason)).text ("message", message).number ("exit", ExitStatus::noHidapi);

            if (line.json)
                std::printf ("%s\n", failed.str().c_str());

            std::fprintf (stderr, "quelbrin-cli: %s\n", message.c_str());
            return ExitStatus::noHidapi;
        }

        int status = everyUnitAnswered;
        const auto paths = UnitList::paths();

        // A person at a terminal is told; a script reads an empty list.
        if (paths.empty() && ! line.json && isatty (fileno (stdout)) != 0)
            std::printf ("%s\n", noUnitListed);

        for (const auto& path : paths)
        {
            UpdateRun run (settingsFor (path, true));
            Identification identification (run);

            if (line.identify)
                run.run (identification);

            if (line.json)
            {
                JsonLine object;
                object.text ("path", path);

                if (line.identify)
                {
                    object.text ("model", identification.name).text ("pair", identification.pair);

                    if (! identification.reason.empty())
                        object.text ("error", identification.reason);
                }

                std::printf ("%s\n", object.str().c_str());
            }
            else
            {
                const auto model = ! identification.name.empty() ? identification.name + " " + identification.pair
                                   : ! identification.pair.empty() ? "unsupported " + identification.pair
                                                                   : identification.reason;
                std::printf ("%s%s%s\n", path.c_str(), line.identify ? "\t" : "", model.c_str());
            }

            if (status == everyUnitAnswered)
                status = identification.status;
        }

        return status;
    }

    int update (const CommandLine& line)
    {
        // Before any thread is made, so that every thread leaves a stop to this one.
        StopSignals stop;

        if (! logFileIsWritable (line.logFile, line.json))
            return ExitStatus::badUsage;

        Output output;
        output.json = line.json;
        output.quiet = line.quiet;
        output.terminal = isatty (fileno (stderr)) != 0;

        if (line.waits)
            if (const auto status = UnitWait (output, line.unitPath, line.waitSeconds, stop).run(); status != ExitStatus::updated)
                return status;

        if (line.unitPath.empty())
        {
            // The wizard takes the first unit it finds; a script on a bench with several must choose.
            const auto units = UnitList::paths();

            if (units.size() > 1)
            {
                std::string listed;

                for (const auto& path : units)
                    listed += "\n  " + path;

                const auto message = "several units are attached; choose one with --unit PATH:" + listed;
                output.event (JsonLine().text ("event", "failed").text ("reason", "several-units").text ("message", message).number ("exit", ExitStatus::severalUnits).str());
                output.warn (message);
                return ExitStatus::severalUnits;
            }
        }

        UpdateRun run (settingsFor (line.unitPath, false, line.logFile, line.deviceCrc));
        UpdateSession session (output, [&run] { run.requestStop (UpdateRun::StopCause::owner); });
        // A record its disk never let be made is not named: the wait is no longer than the
        // record's end would wait for its writer anyway.
        session.nameRecordWith ([&run] { return run.getRecordFileOnceOpen (RunRecord::teardownWaitMs); });
        GoneReaderNote noting (session, output, run);
        runWatchingForStop (run, noting, stop);
        return session.exitStatus();
    }

    int changelog (const CommandLine& line)
    {
        const bool ostrel = line.model == "ostrel";
        const auto* text = ostrel ? BinaryData::VH_OC_changelog_txt : BinaryData::VH_TC_changelog_txt;
        const auto size = ostrel ? BinaryData::VH_OC_changelog_txtSize : BinaryData::VH_TC_changelog_txtSize;

        // As a text file of this system: LF line ends, and one at the end.
        auto lines = juce::String::fromUTF8 (text, size).replace ("\r\n", "\n").trimEnd();
        std::fputs ((lines + "\n").toRawUTF8(), stdout);
        return 0;
    }
}

int main (int argc, char* argv[])
{
    Output::ignoreClosedPipes();
    std::vector<std::string> arguments (argv + 1, argv + argc);
    const auto line = CommandLine::parse (arguments);

    if (! line.error.empty())
        return badUsage (line.error, line.json);

    switch (line.command)
    {
        case CommandLine::Command::help: std::fputs (helpText (line.helpTopic).c_str(), stdout); return 0;
        case CommandLine::Command::version: std::printf ("quelbrin-cli %s\n", QUELBRIN_VERSION_STRING); return 0;
        case CommandLine::Command::list: return list (line);
        case CommandLine::Command::update: return update (line);
        case CommandLine::Command::changelog: return changelog (line);
    }

    return ExitStatus::badUsage;
}
