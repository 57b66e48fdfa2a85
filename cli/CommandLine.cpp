#include "cli/CommandLine.h"

CommandLine CommandLine::parse (const std::vector<std::string>& arguments)
{
    CommandLine line;

    if (arguments.empty())
    {
        line.error = "no command given";
        return line;
    }

    const auto& first = arguments.front();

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
        line.error = "unknown command '" + first + "'";
        return line;
    }

    for (size_t i = 1; i < arguments.size() && line.error.empty(); ++i)
    {
        const auto& argument = arguments[i];
        const bool listing = line.command == Command::list;
        const bool updating = line.command == Command::update;

        if (argument == "--help" || argument == "-h")
            line.command = Command::help;
        else if (argument == "--json" && (listing || updating))
            line.json = true;
        else if (argument == "--identify" && listing)
            line.identify = true;
        else if (argument == "--quiet" && updating)
            line.quiet = true;
        else if (argument == "--unit" && updating && i + 1 < arguments.size() && ! arguments[i + 1].empty())
            line.unitPath = arguments[++i];
        // The run's record in a file of the user's choice.
        else if (argument == "--log" && updating && i + 1 < arguments.size() && ! arguments[i + 1].empty())
            line.logFile = arguments[++i];
        else if (line.command == Command::changelog && line.model.empty() && (argument == "ostrel" || argument == "tarvik"))
            line.model = argument;
        else
            line.error = "unexpected argument '" + argument + "'";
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
           "  update [--unit PATH] [--json] [--quiet] [--log FILE]\n"
           "                               one whole update: identify, erase, program,\n"
           "                               verify, start. With several units attached,\n"
           "                               --unit says which. Progress goes to standard\n"
           "                               error when it is a terminal; --json writes one\n"
           "                               event a line to standard output instead.\n"
           "                               Each run leaves a record of what was asked and\n"
           "                               answered in ~/.local/state/quelbrin (the newest\n"
           "                               20 are kept); --log writes it to FILE instead\n"
           "  changelog ostrel|tarvik      the firmware's changelog\n"
           "  --version                    the program's version\n"
           "  --help                       this text\n"
           "\n"
           "Exit status:\n"
           "  0  updated and verified, or started unverified (a unit whose bootloader\n"
           "     cannot check; said so on standard error)\n"
           "  2  bad usage\n"
           "  3  no unit in update mode was found\n"
           "  4  a unit was found, but this user may not open it\n"
           "  5  another copy of Quelbrin is updating the unit\n"
           "  6  the unit is a model this version cannot update\n"
           "  7  the unit stopped answering\n"
           "  8  verification failed: the unit was not started\n"
           "  9  several units are attached and none was chosen with --unit\n"
           "  10 the firmware was written, but the unit did not take the request to\n"
           "     start it: unplug the unit and plug it in again\n";
}
