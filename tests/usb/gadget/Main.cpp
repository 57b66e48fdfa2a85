/*  quelbrin-gadget-unit: the simulated unit's model as a USB device, on a configfs gadget
    with a FunctionFS HID function. Run as root inside the tier's guest; see tests/usb/README.md.
*/
#include "GadgetUnit.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

namespace
{
    // Atomic because a signal handler sets it while GadgetUnit::run() polls it.
    std::atomic<bool> stopRequested { false };

    // Does no more than set the flag: locking a mutex or notifying a condition variable is not
    // allowed in a signal handler.
    void requestStop (int) { stopRequested = true; }

    const std::map<std::string, std::array<uint8_t, 2>> models {
        { "ostrel", { 4, 1 } },
        { "tarvik", { 5, 1 } },
        { "unsupported", { 4, 2 } },
    };

    // The words that --busy accepts. The command's value serves as the index into busyMs, which
    // carryOut() looks up by request code.
    const std::map<std::string, simunit::Command> commandsByName {
        { "identify", simunit::Command::identify },
        { "erase", simunit::Command::erase },
        { "program", simunit::Command::writeRecords },
        { "checksum", simunit::Command::readChecksum },
        { "start", simunit::Command::startApplication },
    };

    const char* const usage =
        "usage: quelbrin-gadget-unit --name NAME --udc UDC --verdict FILE [--model ostrel|tarvik|unsupported]\n"
        "       [--deciphers] [--busy COMMAND:MS,...] [--one-more] [--unplug-after REPORTS]\n"
        "       [--plug-in-again-after MS] [--plug-in-after MS] [--flap COUNT:UP_MS:DOWN_MS] [--lifetime MS]\n";

    // Exits with 2 for a wrong command line, apart from the 1 that main returns when the gadget
    // fails. Being noreturn, it lets number() end without a value.
    [[noreturn]] void refuse (const std::string& why)
    {
        std::cerr << "quelbrin-gadget-unit: " << why << "\n"
                  << usage;
        std::exit (2);
    }

    // Takes whole, non-negative numbers. For "12x", stoi reads 12 but uses 2 of 3 characters, so
    // it is refused, as is "-1". Empty or too large text makes stoi throw, which ends in the same
    // refusal.
    int number (const std::string& text)
    {
        try
        {
            size_t used = 0;
            const auto value = std::stoi (text, &used);
            if (used == text.size() && value >= 0)
                return value;
        }
        catch (const std::exception&)
        {
        }
        refuse ("not a number: " + text);
    }

    // An empty part between separators is kept, but one at the end is not: "a,,b" gives three
    // parts, while "erase:" gives one and so fails the count that --busy checks.
    std::vector<std::string> split (const std::string& text, char separator)
    {
        std::vector<std::string> parts;
        std::stringstream stream (text);
        for (std::string part; std::getline (stream, part, separator);)
            parts.push_back (part);
        return parts;
    }
}

int main (int argc, char** argv)
{
    usbgadget::UnitSettings settings;
    std::string name, udc;

    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        // Moves i on to the value, so the loop does not take it for an option. It must be called
        // once per option, or it would swallow the next argument.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                refuse (option + " needs a value");
            return argv[++i];
        };

        if (option == "--name")
            name = value();
        else if (option == "--udc")
            udc = value();
        else if (option == "--verdict")
            settings.verdictPath = value();
        else if (option == "--model")
        {
            const auto found = models.find (value());
            if (found == models.end())
                refuse ("no such model");
            settings.model.model = found->second;
        }
        else if (option == "--deciphers")
            settings.model.deciphers = true;
        else if (option == "--one-more")
            settings.takesOneMoreWhileBusy = true;
        else if (option == "--busy")
        {
            // With "erase:200,program:5", two slots are set and the others stay at 0, which means
            // no delay. A command named twice keeps its last time.
            for (const auto& item : split (value(), ','))
            {
                const auto parts = split (item, ':');
                if (parts.size() != 2 || commandsByName.count (parts[0]) == 0)
                    refuse ("--busy takes COMMAND:MS, not " + item);
                settings.busyMs[static_cast<size_t> (commandsByName.at (parts[0]))] = number (parts[1]);
            }
        }
        else if (option == "--unplug-after")
            settings.unplugAfterReports = number (value());
        else if (option == "--plug-in-again-after")
            settings.plugInAgainAfterMs = number (value());
        else if (option == "--plug-in-after")
            settings.plugInAfterMs = number (value());
        else if (option == "--flap")
        {
            // "3:50:20" means three flaps of 50 ms plugged in and 20 ms out.
            const auto parts = split (value(), ':');
            if (parts.size() != 3)
                refuse ("--flap takes COUNT:UP_MS:DOWN_MS");
            settings.flaps = number (parts[0]);
            settings.flapUpMs = number (parts[1]);
            settings.flapDownMs = number (parts[2]);
        }
        else if (option == "--lifetime")
            settings.lifetimeMs = number (value());
        else
            refuse ("unknown option " + option);
    }

    // Checked after the loop, so the options can come in any order.
    if (name.empty() || udc.empty() || settings.verdictPath.empty())
        refuse ("--name, --udc and --verdict are needed");

    // Installed before the gadget is set up, so a stop that arrives meanwhile is remembered and
    // ends run() at its first look at the flag.
    std::signal (SIGTERM, requestStop);
    std::signal (SIGINT, requestStop);

    try
    {
        // The order matters: the HID function mounts FunctionFS under the same name as the gadget,
        // and the unit keeps references to both. They are destroyed in reverse, the unit first.
        usbgadget::UsbGadget gadget (name, udc, "QB" + name);
        usbgadget::HidFunction function (name, "/run/quelbrin-ffs-" + name);
        usbgadget::GadgetUnit unit (gadget, function, settings);
        unit.run (stopRequested);
    }
    catch (const std::exception& error)
    {
        // Set-up failures thrown as exceptions, such as a refused mount or descriptor block,
        // arrive here; no verdict has been written then.
        std::cerr << "quelbrin-gadget-unit: " << error.what() << "\n";
        return 1;
    }

    // The unit's threads wait in reads that only the bus ends.
    std::_Exit (0);
}
