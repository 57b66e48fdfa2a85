#pragma once

#include "bootloader/core/UpdateProtocol.h"
#include "wizard/WizardState.h"

#include <juce_core/juce_core.h>

/** The panel text shown on entry to each screen. check says how the run's flash was checked;
    only the screens after the unit was written (upToDate, notStarted) tell it. */
juce::String getScreenText (WizardState state, UpdateCheck check = UpdateCheck::verified);

/** The line a failure screen adds to say where the run's record is: the path, with the home
    folder as "~" where the system writes it so; empty for no record. */
juce::String describeRecord (const juce::File& record);
