#pragma once

#include "bootloader/core/UpdateProtocol.h"
#include "wizard/WizardState.h"

#include <juce_core/juce_core.h>

/** The panel text shown on entry to each screen. check says how the run's flash was checked;
    only the screens after the unit was written (upToDate, notStarted) tell it. */
juce::String getScreenText (WizardState state, UpdateCheck check = UpdateCheck::verified);

/** Shown while the unit is written: it is at stake until the run ends. */
inline constexpr const char* cautionLine = "Keep the Compressor connected and switched on.";

/** For an identified event: which firmware goes to which model, and the caution under it. */
juce::String describeWriting (const RunEvent& identified);

/** The lines a failure screen adds to say where the run's record is: a heading, and the
    path on a line of its own, the home folder as "~" (on Windows the local application data
    folder as "%LOCALAPPDATA%"); empty for no record. */
juce::String describeRecord (const juce::File& record);

/** path with folder, when it lies inside it, written as shortName ("~/x" for "/home/ann/x"). */
juce::String abbreviateFolder (const juce::String& path, const juce::String& folder, const juce::String& shortName);
