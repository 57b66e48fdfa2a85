#include "cli/CommandLine.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace
{
    std::string waitRule()
    {
        return "--wait takes a whole number of seconds from 0 to " + std::to_string (CommandLine::longestWaitSeconds);
    }

    bool isSeconds (const juce::String& text)
    {
        const auto digits = text.trimCharactersAtStart ("0");
        const auto longest = juce::String (CommandLine::longestWaitSeconds);
        return text.isNotEmpty() && text.containsOnly ("0123456789")
               && (digits.length() < longest.length() || (digits.length() == longest.length() && digits.compare (longest) <= 0));
    }

    /** The value after an option given as two words: none when the next word is another option. */
    juce::String valueAfter (const juce::String& next)
    {
        return next.startsWith ("--") ? juce::String() : next;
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
        else if (text == "--unit" && updating)
        {
            if (valueAfter (next).isEmpty())
                line.error = "--unit needs the path of a unit, as 'quelbrin-cli list' shows it";

            line.unitPath = next.toStdString();
            ++i;
        }
        else if (argument.isLongOption ("--wait") && updating)
        {
            // --wait, --wait=SECONDS or --wait SECONDS: update takes no other word, so a word
            // after --wait that is no option is its value, right or wrong.
            line.waits = true;
            const bool joined = text != "--wait";
            auto seconds = joined ? argument.getLongOptionValue() : valueAfter (next);

            if (! joined && seconds.isNotEmpty())
                ++i;

            if ((joined || seconds.isNotEmpty()) && ! isSeconds (seconds))
                line.error = waitRule() + ", not '" + seconds.toStdString() + "'";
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
        else if (text == "--log" && updating)
        {
            if (valueAfter (next).isEmpty())
                line.error = "--log needs the name of the file to write the run's record to";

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
           "                               --unit says which. A unit in update mode that is\n"
           "                               attached already is updated at once; with --wait,\n"
           "                               one not yet attached is waited for, at most SECONDS\n"
           "                               (0 to 999999999, --wait SECONDS also), or until\n"
           "                               stopped. Progress goes to standard error when it\n"
           "                               is a terminal; --json writes one event a line to\n"
           "                               standard output instead. Each run leaves a record\n"
           "                               of what was asked and answered in\n"
           "                               ~/.local/state/quelbrin (the newest 20 runs that\n"
           "                               reached a unit are kept); --log writes it to FILE\n"
           "                               instead, which must be a regular file that can be\n"
           "                               written, or be made in an existing folder.\n"
           "                               --device-crc gives the CRC that the unit answers\n"
           "                               once the image is written right (its maker's\n"
           "                               figure): the unit is started only on a match\n"
           "  changelog ostrel|tarvik      the firmware's changelog\n"
           "  --version                    the program's version\n"
           "  --help                       this text\n"
           "\n"
           "Ctrl+C, a closed terminal and SIGTERM stop an update at once: before the erase\n"
           "nothing is written to the unit; after it the unit stays in update mode with\n"
           "its bootloader, safe to update again.\n"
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
           "  11 stopped after the erase: the unit stays in update mode with its\n"
           "     bootloader; update it again\n"
           "  12 the firmware built into this version is not a valid image: nothing\n"
           "     was erased (the message names the image and its line)\n"
           "  130 stopped before anything was written to a unit (while waiting for one,\n"
           "     say): its firmware is unchanged\n";
}
