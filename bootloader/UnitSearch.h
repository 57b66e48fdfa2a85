#pragma once

#include <atomic>

/** Where a run's one search for the unit stands. It leaves searching once, to whichever
    outcome comes first: the worker's, or the owner's deadline (givenUp). */
enum class UnitSearch
{
    searching,     // the worker has not finished looking yet
    opened,        // the unit is open and the run goes on
    inUse,         // another copy of the application holds the lock on the unit
    noUnit,        // no unit in update mode is attached
    notOpenable,   // a unit is attached but could not be opened (permissions, on Linux)
    noHidapi,      // hidapi could not start: no unit can be looked for
    givenUp        // the deadline came first: the owner heard "no unit", and the worker, which
                   // may still be inside hidapi, lets the unit be: nothing is written to it
};

/** The race between the worker's search and the owner's deadline: the first to settle it
    wins, so a unit opened too late is never written to, and an owner told "no unit" is never
    told otherwise. Any thread. */
class SearchRace final
{
public:
    /** Settles the search with outcome, unless it is settled already: true when this call settled it. */
    bool settle (UnitSearch outcome) noexcept
    {
        auto expected = UnitSearch::searching;
        return state.compare_exchange_strong (expected, outcome);
    }

    UnitSearch get() const noexcept { return state.load(); }

private:
    std::atomic<UnitSearch> state { UnitSearch::searching };
};
