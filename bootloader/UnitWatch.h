#pragma once

#include "bootloader/UnitEvents.h"
#include "bootloader/UnitList.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

/** Looks for a unit in update mode and says once when one is there to be updated, and which:
    the wizard's screens that ask the user to put the unit into update mode, and the command
    line's wait, start the update from here.

    Where the system announces its devices (UnitMonitor), the watch looks when it hears of one,
    and a unit counts once the system has handed its node over (on Linux: udev has run its rules;
    until then the node belongs to root and opening it would fail). Elsewhere, and for a
    stand-in in hidapi's place, it polls the list of units: a unit must then stay listed under
    its path, and read the same, for a settle time before it is reported. Each unit is followed
    by its path either way. */
class UnitWatch final : private juce::Timer,
                        private juce::AsyncUpdater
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

    /** Takes the first look at once (it never reports from here). With events that start, a
        watch that ticksItself looks again on the message thread after each event, and its
        owner's tick() looks too; without, one look every pollIntervalMs on a message-thread
        timer if ticksItself, else whenever its owner calls tick(). A look that turn refuses
        is put off to the next tick (with events, one pollIntervalMs later); an empty turn never
        refuses. onUnit is called once, from tick(), as its last action: the owner may destroy
        the watch inside it. */
    UnitWatch (Counts counts, OnUnit onUnit, bool ticksItself, Lister lister, Turn turn = {},
               std::unique_ptr<UnitEvents> events = {});

    ~UnitWatch() override;

    /** One look at the units, unless it is not the watch's turn; reports the first unit, in
        the listing's order, that counts and has settled: handed over by the system, or listed
        for settleLooks looks after the one that first saw it. */
    void tick();

    /** True when the system's events drive the watch rather than its polling. */
    bool hearsEvents() const noexcept { return events != nullptr; }

    /** Between two looks: a few enumerations a second cost next to nothing, and a person
        putting the unit into update mode does not notice a quarter of a second. */
    static constexpr int pollIntervalMs = 250;
    /** Without events, how long a unit must stay listed before it is reported: udev takes
        some tens of milliseconds to hand a new node to the user, more on a loaded machine. */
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
        bool handedOver = false;
    };

    void timerCallback() override;
    void handleAsyncUpdate() override;
    void look (bool mayReport);

    const Counts counts;
    const OnUnit onUnit;
    const Lister lister;
    const Turn turn;
    const bool ticksItself;
    std::unique_ptr<UnitEvents> events;       // null: the watch polls
    bool looked = false;                      // the first look has been taken
    std::map<std::string, Sighting> listed;   // by path, at the look before
    bool reported = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UnitWatch)
};
