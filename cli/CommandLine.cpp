/*
 * Turns the words of the command line into one CommandLine value, and puts together the help text
 * for a topic. parse() settles a request for help first, then the command, then walks the
 * remaining words once and stops at the first mistake. A mistake is left as a sentence in the
 * error field: nothing here prints or exits. helpText() joins fixed blocks of text and shares no
 * data with parse(), so an option added, renamed or limited in one has to be changed by hand in
 * the other.
 */
#include "cli/CommandLine.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <optional>

namespace
{
    // Builds the sentence from the same constant that isSeconds() checks against, so message and
    // check can't disagree. The caller appends the word it refused.
    std::string waitRule()
    {
        return "--wait takes a whole number of seconds from 0 to " + std::to_string (CommandLine::longestWaitSeconds);
    }

    // Judges the number as text, so that a value too large for an int is refused before anything
    // converts it. Signs, spaces, decimal points and the empty word fail too.
    bool isSeconds (const std::string& value)
    {
        const auto text = juce::String::fromUTF8 (value.c_str());
        // Leading zeros add length but no value: "007" is measured as "7". "0" and "000" become
        // empty here, which counts as shorter than the limit and so passes.
        const auto digits = text.trimCharactersAtStart ("0");
        const auto longest = juce::String (CommandLine::longestWaitSeconds);
        // containsOnly() is true for an empty string, hence the separate test on text. Fewer
        // digits than the limit means a smaller number; with equally many digits, the order of the
        // text is the order of the numbers, so compare() decides. With a limit of 999, "1000"
        // would fail on length alone.
        return text.isNotEmpty() && text.containsOnly ("0123456789")
               && (digits.length() < longest.length() || (digits.length() == longest.length() && digits.compare (longest) <= 0));
    }

    // Matches the whole word only: "--log=-h" names a file called -h, while "--log -h" asks for
    // help.
    bool isHelp (const std::string& word)
    {
        return word == "--help" || word == "-h";
    }

    // A std::string rather than a literal, so that parse() can append the refused word with +. It
    // is also used alone, when no model was given at all.
    const std::string changelogRule = "changelog takes a model: ostrel or tarvik";

    // Looks up both the first word and a help topic. The match is exact and case-sensitive. "help"
    // and "--version" are not found here: parse() handles them itself.
    std::optional<CommandLine::Command> commandNamed (const std::string& word)
    {
        using Command = CommandLine::Command;

        if (word == "list")
            return Command::list;

        if (word == "update")
            return Command::update;

        if (word == "changelog")
            return Command::changelog;

        return std::nullopt;
    }

    /** One word of the command line as the shell passed it: an option with its value joined
        by "=" (--log=FILE) is split there; any other word is all name. */
    struct Word
    {
        explicit Word (const std::string& text)
        {
            // The first equals sign splits, so a value may hold more of them: "--log=a=b" gives
            // the name "--log" and the value "a=b".
            const auto equals = text.find ('=');

            // rfind() with position 0 can match only at the start of the word, which makes it a
            // starts-with test.
            if (text.rfind ("--", 0) == 0 && equals != std::string::npos)
            {
                name = text.substr (0, equals);
                joined = text.substr (equals + 1);
            }
            else
            {
                name = text;
            }
        }

        std::string name;
        // Empty optional and empty string differ: "--log" has no joined value and may take the
        // next word, while "--log=" has an empty one and takes nothing more.
        std::optional<std::string> joined;
    };

    // A 16-bit CRC in hexadecimal: 0x and one to four digits.
    constexpr int longestCrcDigits = 4;

    // Gives nothing unless the whole value is well formed: "1AC7" lacks its prefix, "0x" has no
    // digits and "0x12345" has too many.
    std::optional<uint16_t> crcOf (const std::string& value)
    {
        const auto text = juce::String::fromUTF8 (value.c_str());
        // Without the prefix the digits are left empty, so one test below refuses both a missing
        // prefix and missing digits.
        const auto digits = text.startsWithIgnoreCase ("0x") ? text.substring (2) : juce::String();

        // This has to come before the conversion, because getHexValue32() skips characters that
        // are not hexadecimal instead of failing on them.
        if (digits.isEmpty() || digits.length() > longestCrcDigits || ! digits.containsOnly ("0123456789abcdefABCDEF"))
            return std::nullopt;

        // Four digits make at most 0xFFFF, so the cast loses nothing.
        return (uint16_t) digits.getHexValue32();
    }
}

// On an error the fields read so far stay filled in, so a caller has to look at the error before
// it uses any of them.
CommandLine CommandLine::parse (const std::vector<std::string>& arguments)
{
    CommandLine line;

    // Whatever else is on the line, and wherever: a user who asks for the help gets it, the
    // help of the command named first or after "help" if there is one.
    const auto asksHelp = ! arguments.empty() && arguments[0] == "help";

    if (asksHelp || std::any_of (arguments.begin(), arguments.end(), isHelp))
    {
        line.command = Command::help;
        // Taking the first argument is valid without asking for help by "help": the condition
        // above then held because some word matched, so the list isn't empty. "update --wait
        // --help" gives update as its topic.
        const auto* topic = asksHelp ? (arguments.size() > 1 ? &arguments[1] : nullptr) : &arguments[0];

        // A topic that names no command, such as "--help" itself or a misspelt word, leads to the
        // general help and not to an error.
        if (topic != nullptr)
            line.helpTopic = commandNamed (*topic).value_or (Command::help);

        return line;
    }

    if (arguments.empty())
    {
        line.error = "no command given";
        return line;
    }

    const auto& first = arguments[0];

    // --version goes through the loop below like any command, so a word after it is reported as
    // unexpected.
    if (first == "--version")
        line.command = Command::version;
    else if (const auto command = commandNamed (first))
        line.command = *command;
    else
    {
        line.error = "unknown command '" + first + "'";
        return line;
    }

    // A usage error is an event too for a caller that reads events, wherever --json stands.
    line.json = (line.command == Command::list || line.command == Command::update)
                && std::find (arguments.begin() + 1, arguments.end(), "--json") != arguments.end();

    // Options are accepted only with their own command; "list --quiet" matches no branch and ends
    // in the unexpected-argument error.
    const bool listing = line.command == Command::list;
    const bool updating = line.command == Command::update;

    // Each word as the shell passed it: no trimming, no quotes taken off, an empty one kept.
    for (size_t i = 1; i < arguments.size() && line.error.empty(); ++i)
    {
        const auto& text = arguments[i];
        const Word word (text);
        // Null behind the last word, so that an option standing there finds no value instead of
        // reading past the end.
        const auto* next = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;

        // An option's value: joined by "=", or the next word unless that is another option.
        const auto value = [&]() -> std::optional<std::string> {
            // Call this at most once per word: it moves the loop's index when it takes the next
            // word.
            if (word.joined)
                return word.joined;

            // A value that itself begins with two dashes can therefore be given only in the joined
            // form, as in "--log=--odd".
            if (next == nullptr || next->rfind ("--", 0) == 0)
                return std::nullopt;

            // Steps over the word taken, which the loop would otherwise read as an argument of its
            // own.
            ++i;
            return *next;
        };

        // Options without a value are compared as whole words, so "--json=1" is refused. The flag
        // is already set by the search above; this branch keeps the word from being reported as
        // unexpected.
        if (text == "--json" && (listing || updating))
            line.json = true;
        else if (text == "--identify" && listing)
            line.identify = true;
        else if (text == "--quiet" && updating)
            line.quiet = true;
        else if (word.name == "--unit" && updating)
        {
            // A missing value and an empty one both end as an empty path, and so give the same
            // error.
            line.unitPath = value().value_or (std::string());

            if (line.unitPath.empty())
                line.error = "--unit needs the path of a unit, as 'quelbrin-cli list' shows it";
        }
        else if (word.name == "--wait" && updating)
        {
            // --wait, --wait=SECONDS or --wait SECONDS: update takes no other word, so a word
            // after --wait that is no option is its value, right or wrong.
            line.waits = true;

            // With no value, as in "--wait --json", waitSeconds keeps its initial value and only
            // waits is set.
            if (const auto seconds = value())
            {
                // getIntValue() reports no failure, so it is reached only once the text has been
                // checked.
                if (! isSeconds (*seconds))
                    line.error = waitRule() + ", not '" + *seconds + "'";
                else
                    line.waitSeconds = juce::String (*seconds).getIntValue();
            }
        }
        // The maker's figure for what a right write leaves on the unit, for one run.
        else if (word.name == "--device-crc" && updating)
        {
            const auto crc = value().value_or (std::string());
            line.deviceCrc = crcOf (crc);

            // Tests whether there is a figure, not its value: 0x0 is accepted.
            if (! line.deviceCrc)
                line.error = "--device-crc takes a 16-bit hexadecimal number such as 0x1AC7, not '" + crc + "'";
        }
        // The run's record in a file of the user's choice.
        else if (word.name == "--log" && updating)
        {
            line.logFile = value().value_or (std::string());

            if (line.logFile.empty())
                line.error = "--log needs the name of the file to write the run's record to";
        }
        else if (line.command == Command::changelog && line.model.empty() && (text == "ostrel" || text == "tarvik"))
            line.model = text;
        else if (line.command == Command::changelog && line.model.empty())
            line.error = changelogRule + ", not '" + text + "'";
        else
            line.error = "unexpected argument '" + text + "'";
    }

    // Catches "changelog" with nothing behind it, for which the loop never ran. A second model is
    // refused in the loop, since the first has already filled the field.
    if (line.error.empty() && line.command == Command::changelog && line.model.empty())
        line.error = changelogRule;

    return line;
}

namespace
{
    // The blocks from here on are joined as they stand. Those for commands end in a line break and
    // begin without one, so that they form one list; the later sections begin with an empty line
    // of their own.
    const char* const intro = "Brings the firmware of a Varnholt Ostrel or Tarvik compressor up to date over USB.\n"
                              "Put the unit into its firmware-update mode first.\n";

    const char* const listCommand = "  list [--json] [--identify]   the units in update mode, one path a line;\n"
                                    "                               --identify asks each which model it is.\n"
                                    "                               On a terminal it says so when there is none;\n"
                                    "                               piped, it prints nothing then\n";

    // The range for --wait is written out here, while waitRule() and isSeconds() read
    // longestWaitSeconds: a new limit needs both changed.
    const char* const updateCommand = "  update [--unit PATH] [--wait[=SECONDS]] [--json] [--quiet] [--log FILE]\n"
                                      "         [--device-crc 0xNNNN]\n"
                                      "                               one whole update: identify, erase, program,\n"
                                      "                               check, start; it names the firmware version it\n"
                                      "                               writes. With several units attached,\n"
                                      "                               --unit says which. A unit in update mode that is\n"
                                      "                               attached already is updated at once; with --wait,\n"
                                      "                               one not yet attached is waited for, at most SECONDS\n"
                                      "                               (0 to 999999999, --wait SECONDS also; the wait\n"
                                      "                               ends then, whatever a unit does), or until\n"
                                      "                               stopped. Progress goes to standard error when it\n"
                                      "                               is a terminal; --json writes one event a line to\n"
                                      "                               standard output instead, a usage error too. Each\n"
                                      "                               run leaves a record of what was asked and\n"
                                      "                               answered in ~/.local/state/quelbrin (the newest\n"
                                      "                               20 runs that reached a unit are kept); --log\n"
                                      "                               writes it to FILE instead, which must be a\n"
                                      "                               regular file that can be written, or be made in\n"
                                      "                               an existing folder (a link is judged by where it\n"
                                      "                               leads).\n"
                                      "                               --device-crc gives the CRC that the unit answers\n"
                                      "                               once the image is written right (its maker's\n"
                                      "                               figure): the unit is started only on a match\n";

    const char* const changelogCommand = "  changelog ostrel|tarvik      the firmware's changelog\n";

    const char* const otherCommands = "  --version                    the program's version\n"
                                      "  --help, -h                   this text, wherever it is on the line;\n"
                                      "                               after a command, that command's help\n";

    const char* const optionValues = "\n"
                                     "An option's value is the next word or follows an equals sign (--log=FILE),\n"
                                     "and is taken as the shell passes it.\n";

    const char* const stops = "\n"
                              "Ctrl+C, a closed terminal and SIGTERM stop an update at once: before the erase\n"
                              "nothing is written to the unit; after it the unit stays in update mode with\n"
                              "its bootloader, safe to update again. A signal ignored when the command\n"
                              "started (nohup's SIGHUP) stays ignored. A reader of the output that goes away\n"
                              "(| head -1) stops nothing: what would go to it is dropped, and the update\n"
                              "runs to its end.\n";

    // These numbers are plain text, tied to no constant here, so a changed exit status has to be
    // changed in this list as well.
    const char* const exitStatuses = "\n"
                                     "Exit status:\n"
                                     "  0  updated and checked, or updated with every part acknowledged but no\n"
                                     "     check of the flash, said on standard error and as the unverified\n"
                                     "     event's reason: no-check (the unit's bootloader cannot check) or\n"
                                     "     enciphered (the unit stores the image deciphered, and no device\n"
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
                                     "  13 the unit was disconnected: it stays in update mode with its bootloader\n"
                                     "     (or untouched, as the message says); plug it in again and run the\n"
                                     "     command again\n"
                                     "  14 the system's HID library could not start, so no unit could be looked\n"
                                     "     for (list says so too)\n"
                                     "  130 stopped before anything was written to a unit (while waiting for one,\n"
                                     "     say): its firmware is unchanged\n"
                                     "list --identify exits 0 when each unit listed answered; otherwise with the\n"
                                     "status above of the first that did not (4 not openable, 5 in use, 7 no\n"
                                     "response), every unit still listed.\n";
}

std::string helpText (CommandLine::Command topic)
{
    using Command = CommandLine::Command;
    // As a std::string it makes every + below a string concatenation; two bare literals could not
    // be added.
    const std::string usage = "Usage: quelbrin-cli ";

    switch (topic)
    {
        case Command::list: return usage + "list [--json] [--identify]\n" + intro + "\n" + listCommand;
        case Command::changelog: return usage + "changelog ostrel|tarvik\n" + intro + "\n" + changelogCommand;

        case Command::update:
            return usage + "update [OPTIONS]\n" + intro + "\n" + updateCommand + optionValues + stops + exitStatuses;

        // Named instead of left to a default, so that a compiler that checks switches over enums
        // can point out a new command without help.
        case Command::help:
        case Command::version:
            break;
    }

    return usage + "COMMAND [OPTIONS]\n" + intro + "\nCommands:\n" + listCommand + updateCommand + changelogCommand + otherCommands
           + optionValues + stops + exitStatuses;
}
