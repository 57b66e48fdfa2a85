#include "WizardTestSupport.h"
#include "tests/support/WindowSystemErrors.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // The wizard's CLOSE asks the running application to quit; this one only records it.
    TestApplication application;
    juce::ScopedJuceInitialiser_GUI juce;
    ignoreWindowSystemErrors();
    return RUN_ALL_TESTS();
}
