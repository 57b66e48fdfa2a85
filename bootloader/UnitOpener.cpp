#include "bootloader/UnitOpener.h"

#include "bootloader/UnitList.h"

#include <hidapi.h>

#include <algorithm>

UnitOpener::UnitOpener (const std::string& unitPath, const std::string& lockPrefix, const std::function<bool()>& stillWanted,
                        const std::function<void (const std::string&)>& unitChosen)
{
    const auto units = UnitList::paths();
    const auto chosen = unitPath.empty() ? units.begin() : std::find (units.begin(), units.end(), unitPath);

    if (chosen == units.end())
        return;

    path = *chosen;
    unitChosen (path);

    // Another copy of the application may be talking to this unit: it is left alone. Other
    // units are not held up.
    lock = std::make_unique<UnitLock> (UnitLock::forUnit (lockPrefix, path));

    if (! lock->held())
    {
        outcome = UnitSearch::inUse;
        return;
    }

    if (! stillWanted())
    {
        outcome = UnitSearch::givenUp;
        return;
    }

    handle = hid_open_path (path.c_str());
    outcome = handle != nullptr ? UnitSearch::opened : UnitSearch::notOpenable;
}

UnitOpener::~UnitOpener()
{
    if (handle == nullptr)
        return;

    hid_close (handle);
    hid_exit();
}
