#pragma once

#include "bootloader/UnitList.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

/** Looks now and then for a unit in update mode and says once when one is there to be
    updated, and which: the wizard's screens that ask the user to put the unit into update
    mode, and the command line's wait, start the update from here.

    It polls the list of units (hidapi's enumeration) rather than listening for the system's
    device events: hidapi 0.13, as Debian ships it, has no hotplug API, and polling sees a
    simulated unit as well as a real one. Each unit is followed by its path: a unit must stay
    listed under it, and read the same, for a settle time before it is reported. On Linux a
    new device node belongs to root until udev has handed it to the user at the seat, and
    opening it before then would fail. */
class UnitWatch final : private juce::Timer
{
public:
    /** Which units count. */
    enum class Counts
    {
        unitsThere,    // any unit: those listed at the first look too
        arrivalsOnly   // only a unit that was not listed at the look before (absent, then
                       // present), or that reads differently there (gone and back between looks)
    };

    /** The units in update mode attached now. */
    using Lister = std::function<std::vector<ListedUnit>()>;

    /** True when the watch may look now: hidapi is not made for two callers at once, so a
        watch beside a connection whose worker may still call it waits its turn. */
    using Turn = std::function<bool()>;

    /** Told the path of the unit that has settled. */
    using OnUnit = std::function<void (const std::string& path)>;

    /** Takes the first look at once (it never reports from here), then one every
        pollIntervalMs on a message-thread timer if ticksItself, else whenever its owner
        calls tick(). A look that turn refuses is put off to the next tick; an empty turn never
        refuses. onUnit is called once, from tick(), as its last action: the owner may destroy
        the watch inside it. */
    UnitWatch (Counts counts, OnUnit onUnit, bool ticksItself, Lister lister, Turn turn = {});

    ~UnitWatch() override;

    /** One look at the units, unless it is not the watch's turn; reports the first unit, in
        the listing's order, that counts and has been listed for settleLooks looks after the
        one that first saw it. */
    void tick();

    /** Between two looks: a few enumerations a second cost next to nothing, and a person
        putting the unit into update mode does not notice a quarter of a second. */
    static constexpr int pollIntervalMs = 250;
    /** How long a unit must stay listed before it is reported: udev takes some tens of
        milliseconds to hand a new node to the user, more on a loaded machine. */
    static constexpr int settleMs = 1000;
    static constexpr int settleLooks = settleMs / pollIntervalMs;
    static_assert (settleLooks >= 1, "the first look never reports");

private:
    /** A unit under one path, since it was first listed there as it reads now. */
    struct Sighting
    {
        std::string identity;
        int looks = 0;   // in a row
        bool counts = false;
    };

    void timerCallback() override;

    const Counts counts;
    const OnUnit onUnit;
    const Lister lister;
    const Turn turn;
    bool looked = false;                      // the first look has been taken
    std::map<std::string, Sighting> listed;   // by path, at the look before
    bool reported = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UnitWatch)
};
