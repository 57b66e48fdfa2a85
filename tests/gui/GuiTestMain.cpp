#include "tests/support/WindowSystemErrors.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

// Components need the message manager, so the GUI layer is up for the whole run.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceGui;
    ignoreWindowSystemErrors();
    return RUN_ALL_TESTS();
}
