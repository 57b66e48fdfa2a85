#include "tests/support/LeftWorkers.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

// The connection is a timer and a thread: the framework's event layer is up for the run.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    // Appended, so that it hears a test's end after the fixture has gone with its connections.
    ::testing::UnitTest::GetInstance()->listeners().Append (new LeftWorkers());
    return RUN_ALL_TESTS();
}
