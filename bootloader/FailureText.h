#pragma once

#include "bootloader/core/RunEvent.h"

/** One plain line for a person: why the update could not start, and what to do about it. */
juce::String describeFailure (const ConnectionFailure& failure);

/** For a unit that did not take the start request: what it holds, and how to start it. */
juce::String describeStartNotWritten (UpdateCheck check);

/** Where the owner's user starts the run again. */
enum class StartAgain
{
    retryButton,   // the window's RETRY
    command        // the command line's command, run again
};

/** For a unit disconnected during a run: what it holds, and how to update it. */
juce::String describeUnitGone (bool flashTouched, StartAgain again);
