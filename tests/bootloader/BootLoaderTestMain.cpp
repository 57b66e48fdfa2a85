#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

// The connection is a timer and a thread: the framework's event layer is up for the run.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
