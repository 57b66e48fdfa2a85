#pragma once

#include "bootloader/UnitWatch.h"
#include "cli/Output.h"

#include <string>

class StopSignals;

/** update --wait: waits until a unit in update mode is there (one that has just been plugged
    in, once it has settled: see UnitWatch), the time is up, or the user stops the command
    (StopSignals). While it waits nothing is opened or sent. */
class UnitWait final
{
public:
    /** unitPath: the unit to wait for; empty: any. seconds: at most, or CommandLine::waitForever.
        stop must outlive the wait. */
    UnitWait (Output output, std::string unitPath, int seconds, StopSignals& stop);

    /** Waits; says so first (the waiting event, a line on a terminal) unless a unit is
        there already. Returns ExitStatus::updated when a unit is there to be updated, or
        the status to exit with after saying why: noUnit or interrupted. */
    int run();

private:
    std::vector<ListedUnit> listUnits() const;
    void fail (int exitStatus, const std::string& reason, const std::string& message) const;

    const Output output;
    const std::string unitPath;
    const int seconds;
    StopSignals& stop;
};
