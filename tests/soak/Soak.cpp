// Soak: consecutive update runs through the real wizard against the simulated unit, each with
// faults drawn from a seeded generator. After each failure RETRY is clicked, as a user would,
// until the run succeeds or five tries have passed. Prints one row per run; exits non-zero when
// a run hung or ended otherwise than it should, or when an update reported as done left the
// unit's flash unlike the image.
//   quelbrin_soak [--runs N] [--seed S]      (seed: random unless given; printed to replay)

#include "tests/wizard/WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"
#include "tests/support/IntelHex.h"

#include "BinaryData.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace
{
    constexpr int maxTries = 5;
    constexpr int tryTimeoutMs = 240000;   // a try that neither ends nor stalls by then has hung


    struct Faults
    {
        bool tarvik = false;
        bool wrongModel = false;
        simunit::Config config;
        std::string text;   // for the table
    };

    /** Draws one run's faults; every draw comes from the generator, so a seed replays a run. */
    Faults drawFaults (std::mt19937& random)
    {
        const auto chance = [&random] (int percent) { return (int) (random() % 100) < percent; };
        const auto upTo = [&random] (int most) { return (int) (random() % (unsigned) (most + 1)); };

        Faults faults;
        auto& c = faults.config;
        std::string text;
        faults.tarvik = chance (50);
        faults.wrongModel = chance (10);
        c.model = { (uint8_t) (faults.tarvik ? 5 : 4), (uint8_t) (faults.wrongModel ? 2 : 1) };
        text += std::to_string (c.model[0]) + "." + std::to_string (c.model[1]);

        using Command = simunit::Command;

        if (chance (40))
        {
            // Up to all 30 attempts lost: a stall, and the next try gets answers.
            c.faultsFor (Command::identify).dropFirst = chance (20) ? 30 : upTo (6);
            text += " dropId" + std::to_string (c.faultsFor (Command::identify).dropFirst);
        }

        if (chance (20))
        {
            c.faultsFor (Command::erase).dropFirst = 1;
            text += " dropErase";
        }

        if (chance (40))
        {
            c.faultsFor (Command::writeRecords).corruptAnswer = 1 + upTo (3000);
            text += " corruptProg" + std::to_string (c.faultsFor (Command::writeRecords).corruptAnswer);
        }

        if (chance (30))
        {
            c.splitAnswerAt = 1 + upTo (8);
            text += " split" + std::to_string (c.splitAnswerAt);
        }

        if (chance (30))
        {
            // Spikes: the identify answer late enough to be retried, a slow erase.
            c.faultsFor (Command::identify).busyMs = 150 + upTo (200);
            c.faultsFor (Command::erase).busyMs = upTo (1500);
            text += " slowId" + std::to_string (c.faultsFor (Command::identify).busyMs) + "/erase" + std::to_string (c.faultsFor (Command::erase).busyMs);
        }

        if (chance (15))
        {
            c.unplugAfterPrograms = 1 + upTo (3000);
            text += " unplug" + std::to_string (c.unplugAfterPrograms);
        }

        faults.text = text;
        return faults;
    }

    enum class TryEnd
    {
        upToDate,
        retryScreen,   // connectionFailed
        stalled,       // no response; RETRY offered
        hung
    };

    const char* name (TryEnd end)
    {
        switch (end)
        {
            case TryEnd::upToDate: return "up to date";
            case TryEnd::retryScreen: return "retry";
            case TryEnd::stalled: return "no response";
            case TryEnd::hung: return "HUNG";
        }

        return "?";
    }

    TryEnd awaitEnd (MainContentComponent& wizard)
    {
        const auto ended = pumpUntil ([&] { return wizard.getState() != WizardState::updating; }, tryTimeoutMs);

        if (! ended)
            return TryEnd::hung;

        if (wizard.getState() == WizardState::upToDate)
            return TryEnd::upToDate;

        return wizard.getState() == WizardState::updateRetry ? TryEnd::retryScreen : TryEnd::stalled;
    }

    /** One run; returns whether it ended as it should, and prints its row. */
    bool soakRun (int run, std::mt19937& random)
    {
        const auto faults = drawFaults (random);
        simunit::configure (faults.config);

        const auto started = juce::Time::getMillisecondCounter();
        const auto wizardOwner = makeWizard();
        auto& wizard = *wizardOwner;
        click (findButton (wizard, "mainButton"));   // START
        click (findButton (wizard, "mainButton"));   // NEXT

        std::string ends;
        auto end = TryEnd::hung;
        int tries = 0;

        while (tries < maxTries)
        {
            ++tries;
            end = awaitEnd (wizard);
            ends += std::string (tries > 1 ? ", " : "") + name (end);

            if (end == TryEnd::upToDate || end == TryEnd::hung)
                break;

            // The user plugs a unit that vanished back in, then clicks RETRY.
            if (simunit::summary().state == simunit::UnitState::unplugged)
                simunit::reconnect();

            if (tries < maxTries)
                click (findButton (wizard, "mainButton"));
        }

        const auto unit = simunit::summary();
        bool flashMatches = false;

        if (end == TryEnd::upToDate)
        {
            const auto image = faults.tarvik ? testhex::read ({ BinaryData::VH_TC_firmware_1_81_hex, (size_t) BinaryData::VH_TC_firmware_1_81_hexSize })
                                             : testhex::read ({ BinaryData::VH_OC_firmware_1_91_hex, (size_t) BinaryData::VH_OC_firmware_1_91_hexSize });
            flashMatches = simunit::flash() == image.flash;
        }

        // A supported unit ends up to date with its image. An unsupported one is never erased
        // or written, and every try ends on the retry screen, or stalls while the unit is
        // still busy with the last try's requests.
        const bool asItShould = faults.wrongModel
                                    ? (end != TryEnd::upToDate && end != TryEnd::hung && tries == maxTries && unit.erases == 0 && unit.requestsFor (simunit::Command::writeRecords) == 0)
                                    : (end == TryEnd::upToDate && flashMatches);

        std::printf ("%4d  %-52s  %5d  %-58s  %5s  %6.1f  %s\n", run, faults.text.c_str(), tries, ends.c_str(),
                     end == TryEnd::upToDate ? (flashMatches ? "equal" : "DIFF") : "-",
                     (juce::Time::getMillisecondCounter() - started) / 1000.0, asItShould ? "ok" : "FAILED");
        std::fflush (stdout);
        return asItShould;
    }
}

int main (int argc, char** argv)
{
    int runs = 50;
    auto seed = std::random_device {}();

    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp (argv[i], "--runs") == 0)
            runs = std::atoi (argv[i + 1]);
        else if (std::strcmp (argv[i], "--seed") == 0)
            seed = (unsigned) std::strtoul (argv[i + 1], nullptr, 0);
    }

    TestApplication application;
    juce::ScopedJuceInitialiser_GUI juce;

    std::printf ("soak: %d runs, seed %u (replay with --seed %u)\n", runs, seed, seed);
    std::printf ("%4s  %-52s  %5s  %-58s  %5s  %6s  %s\n", "run", "faults", "tries", "ends", "flash", "s", "");
    std::mt19937 random (seed);
    int failed = 0;

    for (int run = 1; run <= runs; ++run)
        if (! soakRun (run, random))
            ++failed;

    std::printf ("soak: %d runs, %d passed, %d failed (seed %u)\n", runs, runs - failed, failed, seed);
    return failed == 0 ? 0 : 1;
}
