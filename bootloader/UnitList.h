#pragma once

#include <string>
#include <vector>

/** One unit in update mode as a look at the list of units shows it. */
struct ListedUnit
{
    /** hidapi's path: where the unit is opened. */
    std::string path;
    /** What else the listing says of it (serial number, release, interface, when its device
        node was made where the system has one): a unit that left and came back under the
        same path between two looks reads differently. Empty when nothing else is known. */
    std::string identity;
};

/** The units in update mode attached now, as hidapi lists them. hidapi is not made for two
    callers at once: whoever looks makes sure no run's worker is inside it. */
struct UnitList
{
    static constexpr int vendorId = 0x04D8;
    static constexpr int productId = 0xF045;

    /** Starts hidapi (hid_init): false when it cannot start on this system, which then lists
        no unit whether one is attached or not. */
    static bool hidapiStarts();

    /** Each unit with what else the listing and the system say of it, for a watch that
        follows units (UnitWatch). */
    static std::vector<ListedUnit> look();

    /** Only their paths, in the order hidapi lists them. */
    static std::vector<std::string> paths();
};
