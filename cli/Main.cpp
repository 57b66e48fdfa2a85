#include "cli/CommandLine.h"
#include "cli/Json.h"
#include "cli/StopSignals.h"
#include "cli/UnitWait.h"
#include "cli/UpdateSession.h"

#include "BinaryData.h"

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
    constexpr auto tickInterval = std::chrono::milliseconds (BootLoader::timerIntervalMs);

    /** Ticks the connection, as the application's timer would, until its owner has heard how
        it ended, or the user stopped the command: true for a stop. */
    bool runToTheEnd (BootLoader& connection, UpdateSession& session, StopSignals& stop)
    {
        while (! session.hasEnded())
        {
            connection.tick();
            session.reportProgress();

            if (! session.hasEnded() && stop.waitFor (tickInterval))
                return true;
        }

        return false;
    }

    /** Says why the --log file cannot take the run's record: bad usage, before anything is sent. */
    bool logFileIsWritable (const std::string& logFile)
    {
        if (logFile.empty())
            return true;

        const auto why = RunRecord::whyNotWritable (juce::File::getCurrentWorkingDirectory().getChildFile (logFile));

        if (why.isEmpty())
            return true;

        std::fprintf (stderr, "quelbrin-cli: --log %s: the run's record cannot be written there: %s\nTry 'quelbrin-cli --help'.\n",
                      logFile.c_str(), why.toRawUTF8());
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

        // This thread ticks the connection: there is no message loop to run a timer.
        settings.clock.ticksItself = false;
        settings.unitPath = unitPath;
        settings.identifyOnly = identifyOnly;

        // Asking a unit its model is no update run: it leaves no record.
        if (identifyOnly)
            settings.record = RecordPlace::none();
        else if (! logFile.empty())
            settings.record.file = juce::File::getCurrentWorkingDirectory().getChildFile (logFile);

        return settings;
    }

    /** Owner of an identify-only run: keeps the answered pair. */
    class Identification final : public BootLoaderOwner
    {
    public:
        void connectionFailed (const ConnectionFailure& failure) override
        {
            if (failure.reason == ConnectionFailure::Reason::unsupportedModel)
                pair = std::to_string (failure.model) + "." + std::to_string (failure.variant);
            else
                reason = reasonName (failure.reason);

            ended = true;
        }

        void unitIdentified (uint8_t model, uint8_t variant) override
        {
            pair = std::to_string (model) + "." + std::to_string (variant);
            name = UpdateSession::modelName (model, variant);
            ended = true;
        }

        void updateFinished (UpdateCheck) override { ended = true; }
        void verificationFailed() override { ended = true; }
        void startNotWritten (UpdateCheck) override { ended = true; }
        void connectionStalled() override
        {
            reason = "no-response";
            ended = true;
        }
        void connectionResumed() override {}
        void showStatusLine (const juce::String&) override {}
        void setProgress (double) noexcept override {}

        bool ended = false;
        std::string pair, name, reason;
    };

    int list (const CommandLine& line)
    {
        for (const auto& path : BootLoader::listUnits())
        {
            Identification identification;

            if (line.identify)
            {
                BootLoader connection (&identification, settingsFor (path, true));

                while (! identification.ended)
                {
                    connection.tick();
                    std::this_thread::sleep_for (tickInterval);
                }
            }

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
        }

        return 0;
    }

    int update (const CommandLine& line)
    {
        // Before any thread is made, so that every thread leaves a stop to this one.
        StopSignals stop;

        if (! logFileIsWritable (line.logFile))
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
            const auto units = BootLoader::listUnits();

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

        UpdateSession session (output);
        BootLoader connection (&session, settingsFor (line.unitPath, false, line.logFile, line.deviceCrc));
        session.nameRecordWith ([&connection] { return connection.getRecordFile(); });

        if (runToTheEnd (connection, session, stop))
        {
            // The user's stop ends the run through the connection, which says where it ended:
            // an ending reached before the stop took effect stands.
            connection.stop();
            session.stopped (connection.wasEraseSent());
            return session.exitStatus();
        }

        // Nothing reaches the unit after the command line has given up, and what it says is
        // where the run ended: a late answer may have carried it on meanwhile.
        connection.finish();
        session.settle();
        return session.exitStatus();
    }

    int changelog (const CommandLine& line)
    {
        const bool ostrel = line.model == "ostrel";
        const auto* text = ostrel ? BinaryData::VH_OC_changelog_txt : BinaryData::VH_TC_changelog_txt;
        const auto size = ostrel ? BinaryData::VH_OC_changelog_txtSize : BinaryData::VH_TC_changelog_txtSize;
        std::fwrite (text, 1, (size_t) size, stdout);
        return 0;
    }
}

int main (int argc, char* argv[])
{
    Output::ignoreClosedPipes();
    std::vector<std::string> arguments (argv + 1, argv + argc);
    const auto line = CommandLine::parse (arguments);

    if (! line.error.empty())
    {
        std::fprintf (stderr, "quelbrin-cli: %s\nTry 'quelbrin-cli --help'.\n", line.error.c_str());
        return ExitStatus::badUsage;
    }

    switch (line.command)
    {
        case CommandLine::Command::help: std::fputs (helpText(), stdout); return 0;
        case CommandLine::Command::version: std::printf ("quelbrin-cli %s\n", QUELBRIN_VERSION_STRING); return 0;
        case CommandLine::Command::list: return list (line);
        case CommandLine::Command::update: return update (line);
        case CommandLine::Command::changelog: return changelog (line);
    }

    return ExitStatus::badUsage;
}
