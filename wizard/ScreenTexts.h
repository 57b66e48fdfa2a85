#pragma once

#include "wizard/WizardState.h"

#include <juce_core/juce_core.h>

/** The panel text shown on entry to each screen. */
juce::String getScreenText (WizardState state);
