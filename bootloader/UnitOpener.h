#pragma once

#include "bootloader/UnitLock.h"
#include "bootloader/UnitSearch.h"

#include <functional>
#include <memory>
#include <string>

struct hid_device_;

/** The unit a run is for, locked and open: the one asked for by path, or else the first
    listed, as the user was asked to connect one unit. Only that one is tried. */
class UnitOpener final
{
public:
    /** Chooses the unit: the one at unitPath if it is listed, else none; with no path, the first listed. */
    explicit UnitOpener (const std::string& unitPath);

    /** Takes the lock on the chosen unit and opens it; stillWanted is asked between the two,
        so that an owner told "no unit" meanwhile never finds it opened after all. A unit
        another copy of the application holds is left alone. Returns the outcome. Call once. */
    UnitSearch open (const std::string& lockPrefix, const std::function<bool()>& stillWanted);

    /** Closes the unit and leaves hidapi if it was opened, then drops the lock. */
    ~UnitOpener();

    /** opened, noUnit, noHidapi, inUse, notOpenable, or givenUp (stillWanted said no). */
    UnitSearch getOutcome() const noexcept { return outcome; }

    /** The unit chosen; empty when none was listed. */
    const std::string& getPath() const noexcept { return path; }

    /** The open device, or null. */
    hid_device_* getHandle() const noexcept { return handle; }

    UnitOpener (const UnitOpener&) = delete;
    UnitOpener& operator= (const UnitOpener&) = delete;

private:
    std::string path;
    std::unique_ptr<UnitLock> lock;   // held for as long as the unit is open, and dropped after it is closed
    hid_device_* handle = nullptr;
    UnitSearch outcome = UnitSearch::noUnit;
};
