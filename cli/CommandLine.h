#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** What the user asked for on the command line. */
struct CommandLine
{
    enum class Command
    {
        help,
        version,
        list,
        update,
        changelog
    };

    static constexpr int waitForever = -1;
    /** --wait's seconds at most: over thirty years, and an int with room to spare. */
    static constexpr int longestWaitSeconds = 999999999;

    Command command = Command::help;
    Command helpTopic = Command::help;   // help: the command whose help is asked for; help: all of it
    bool json = false;
    bool quiet = false;
    bool identify = false;     // list: ask each unit which model it is
    std::string unitPath;      // update: the unit to update; empty: the only one attached
    bool waits = false;        // update: wait for a unit in update mode first
    int waitSeconds = waitForever;   // update --wait=SECONDS: how long at most
    std::string model;         // changelog: "ostrel" or "tarvik"
    std::string logFile;       // update: the run's record goes to this file; empty: the state folder
    std::optional<uint16_t> deviceCrc;   // update: the CRC a right write leaves on the unit, from its firmware's maker
    std::string error;         // not empty: the arguments make no sense, and why

    /** Reads the arguments after the program's name; sets error when they make no sense. */
    static CommandLine parse (const std::vector<std::string>& arguments);
};

/** The exit statuses, as --help and the README list them. */
namespace ExitStatus
{
    constexpr int updated = 0;            // updated and verified, or started unverified (said so)
    constexpr int badUsage = 2;
    constexpr int noUnit = 3;
    constexpr int notOpenable = 4;
    constexpr int inUse = 5;
    constexpr int unsupportedModel = 6;
    constexpr int noResponse = 7;
    constexpr int verificationFailed = 8;
    constexpr int severalUnits = 9;
    constexpr int startNotWritten = 10;   // written and checked, but the unit did not take the start request
    constexpr int stopped = 11;           // stopped by the user after the erase: the unit waits in update mode
    constexpr int imageRefused = 12;      // the firmware built into this version cannot be sent: nothing was erased
    constexpr int unitGone = 13;          // the unit was disconnected during the run: it stays in update mode
    constexpr int noHidapi = 14;          // the system's HID library could not start: no unit could be looked for
    constexpr int interrupted = 130;      // stopped before anything was written: the shells' status for SIGINT
}

/** The text of --help: the whole of it for help, or one command's (list, update, changelog). */
std::string helpText (CommandLine::Command topic = CommandLine::Command::help);
