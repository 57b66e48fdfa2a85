#include "WizardTestSupport.h"
#include "tests/support/LeftWorkers.h"
#include "tests/support/WindowSystemErrors.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // The wizard's CLOSE asks the running application to quit; this one only records it.
    TestApplication application;
    juce::ScopedJuceInitialiser_GUI juce;
    // Appended, so that it hears a test's end after the fixture has gone with its connections.
    ::testing::UnitTest::GetInstance()->listeners().Append (new LeftWorkers());
    ignoreWindowSystemErrors();
    return RUN_ALL_TESTS();
}
