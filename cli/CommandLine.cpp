#include "cli/CommandLine.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace
{
    // --wait's seconds fit an int with room to spare: over thirty years.
    constexpr int longestSeconds = 9;

    bool isSeconds (const juce::String& text)
    {
        return text.isNotEmpty() && text.length() <= longestSeconds && text.containsOnly ("0123456789");
    }

    // A 16-bit CRC in hexadecimal: 0x and one to four digits.
    constexpr int longestCrcDigits = 4;

    std::optional<uint16_t> crcOf (const juce::String& text)
    {
        const auto digits = text.startsWithIgnoreCase ("0x") ? text.substring (2) : juce::String();

        if (digits.isEmpty() || digits.length() > longestCrcDigits || ! digits.containsOnly ("0123456789abcdefABCDEF"))
            return std::nullopt;

        return (uint16_t) digits.getHexValue32();
    }
}

CommandLine CommandLine::parse (const std::vector<std::string>& arguments)
{
    CommandLine line;
    juce::StringArray texts;

    for (const auto& argument : arguments)
        texts.add (juce::String::fromUTF8 (argument.c_str()));

    // Trimmed and unquoted, empty ones dropped.
    const juce::ArgumentList list ("quelbrin-cli", texts);

    if (list.size() == 0)
    {
        line.error = "no command given";
        return line;
    }

    const auto first = list[0].text;

    if (first == "--help" || first == "-h" || first == "help")
        line.command = Command::help;
    else if (first == "--version")
        line.command = Command::version;
    else if (first == "list")
        line.command = Command::list;
    else if (first == "update")
        line.command = Command::update;
    else if (first == "changelog")
        line.command = Command::changelog;
    else
    {
        line.error = "unknown command '" + first.toStdString() + "'";
        return line;
    }

    for (int i = 1; i < list.size() && line.error.empty(); ++i)
    {
        const auto argument = list[i];
        const auto& text = argument.text;
        const auto next = i + 1 < list.size() ? list[i + 1].text : juce::String();
        const bool listing = line.command == Command::list;
        const bool updating = line.command == Command::update;

        if (text == "--help" || text == "-h")
            line.command = Command::help;
        else if (text == "--json" && (listing || updating))
            line.json = true;
        else if (text == "--identify" && listing)
            line.identify = true;
        else if (text == "--quiet" && updating)
            line.quiet = true;
        else if (text == "--unit" && updating && next.isNotEmpty())
        {
            line.unitPath = next.toStdString();
            ++i;
        }
        else if (argument.isLongOption ("--wait") && updating)
        {
            // --wait, --wait=SECONDS or --wait SECONDS
            line.waits = true;
            auto seconds = argument.getLongOptionValue();

            if (text == "--wait" && isSeconds (next))
            {
                seconds = next;
                ++i;
            }

            if (text != "--wait" && ! isSeconds (seconds))
                line.error = "--wait takes a whole number of seconds, not '" + seconds.toStdString() + "'";
            else if (seconds.isNotEmpty())
                line.waitSeconds = seconds.getIntValue();
        }
        // The maker's figure for what a right write leaves on the unit, for one run.
        else if (argument.isLongOption ("--device-crc") && updating)
        {
            const auto value = text == "--device-crc" ? next : argument.getLongOptionValue();

            if (text == "--device-crc")
                ++i;

            line.deviceCrc = crcOf (value);

            if (! line.deviceCrc)
                line.error = "--device-crc takes a 16-bit hexadecimal number such as 0x1AC7, not '" + value.toStdString() + "'";
        }
        // The run's record in a file of the user's choice.
        else if (text == "--log" && updating && next.isNotEmpty())
        {
            line.logFile = next.toStdString();
            ++i;
        }
        else if (line.command == Command::changelog && line.model.empty() && (text == "ostrel" || text == "tarvik"))
            line.model = text.toStdString();
        else
            line.error = "unexpected argument '" + text.toStdString() + "'";
    }

    if (line.error.empty() && line.command == Command::changelog && line.model.empty())
        line.error = "changelog needs a model: ostrel or tarvik";

    return line;
}

const char* helpText()
{
    return "Usage: quelbrin-cli COMMAND [OPTIONS]\n"
           "Brings the firmware of a Varnholt Ostrel or Tarvik compressor up to date over USB.\n"
           "Put the unit into its firmware-update mode first.\n"
           "\n"
           "Commands:\n"
           "  list [--json] [--identify]   the units in update mode, one path a line;\n"
           "                               --identify asks each which model it is\n"
           "  update [--unit PATH] [--wait[=SECONDS]] [--json] [--quiet] [--log FILE]\n"
           "         [--device-crc 0xNNNN]\n"
           "                               one whole update: identify, erase, program,\n"
           "                               verify, start. With several units attached,\n"
           "                               --unit says which. --wait waits for a unit in\n"
           "                               update mode to be plugged in first, for at most\n"
           "                               SECONDS, or until Ctrl+C. Progress goes to\n"
           "                               standard error when it is a terminal; --json\n"
           "                               writes one event a line to standard output instead.\n"
           "                               Each run leaves a record of what was asked and\n"
           "                               answered in ~/.local/state/quelbrin (the newest\n"
           "                               20 are kept); --log writes it to FILE instead.\n"
           "                               --device-crc gives the CRC that the unit answers\n"
           "                               once the image is written right (its maker's\n"
           "                               figure): the unit is started only on a match\n"
           "  changelog ostrel|tarvik      the firmware's changelog\n"
           "  --version                    the program's version\n"
           "  --help                       this text\n"
           "\n"
           "Exit status:\n"
           "  0  updated and verified, or started unverified, said on standard error and\n"
           "     as the unverified event's reason: no-check (the unit's bootloader cannot\n"
           "     check) or enciphered (the unit stores the image deciphered, and no device\n"
           "     figure was given)\n"
           "  2  bad usage\n"
           "  3  no unit in update mode was found\n"
           "  4  a unit was found, but this user may not open it\n"
           "  5  another copy of Quelbrin is updating the unit\n"
           "  6  the unit is a model this version cannot update\n"
           "  7  the unit stopped answering\n"
           "  8  verification failed: the unit was not started\n"
           "  9  several units are attached and none was chosen with --unit\n"
           "  10 the firmware was written, but the unit may not have taken the request\n"
           "     to start it: turn the Compressor off and on again to start it\n"
           "  130 stopped with Ctrl+C while waiting for a unit: nothing was sent\n";
}
