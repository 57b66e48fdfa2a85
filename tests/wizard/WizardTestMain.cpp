#include "WizardTestSupport.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // The wizard's CLOSE asks the running application to quit; this one only records it.
    TestApplication application;
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
