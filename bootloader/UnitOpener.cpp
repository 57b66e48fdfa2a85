#include "bootloader/UnitOpener.h"

#include "bootloader/UnitList.h"

#include <hidapi.h>

#include <algorithm>

UnitOpener::UnitOpener (const std::string& unitPath)
{
    // A library that cannot start lists nothing: that is no word on whether a unit is attached.
    if (! UnitList::hidapiStarts())
    {
        outcome = UnitSearch::noHidapi;
        return;
    }

    const auto units = UnitList::paths();
    const auto chosen = unitPath.empty() ? units.begin() : std::find (units.begin(), units.end(), unitPath);

    if (chosen != units.end())
        path = *chosen;
}

UnitSearch UnitOpener::open (const std::string& lockPrefix, const std::function<bool()>& stillWanted)
{
    if (path.empty())
        return outcome;   // noUnit, or noHidapi

    // Another copy of the application may be talking to this unit: it is left alone. Other
    // units are not held up.
    lock = std::make_unique<UnitLock> (UnitLock::forUnit (lockPrefix, path));

    if (! lock->held())
        return outcome = UnitSearch::inUse;

    if (! stillWanted())
        return outcome = UnitSearch::givenUp;

    handle = hid_open_path (path.c_str());
    return outcome = handle != nullptr ? UnitSearch::opened : UnitSearch::notOpenable;
}

UnitOpener::~UnitOpener()
{
    if (handle == nullptr)
        return;

    hid_close (handle);
    hid_exit();
}
