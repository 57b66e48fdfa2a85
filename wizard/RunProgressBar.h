#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    The framework's progress bar, painted with the value it is bound to as it is at that
    moment, with the percentage for 0 to 1.

    The framework's bar paints the value its timer took last, and that timer stops while the
    bar is hidden: the first frame after the bar shows again would be the value from before it
    hid (the wizard's start-up value, or the last run's), for up to one timer period.
*/
class RunProgressBar final : public juce::ProgressBar
{
public:
    /** Reads value on the message thread at every paint; value must outlive the bar. */
    explicit RunProgressBar (double& value);

    void paint (juce::Graphics&) override;

private:
    const double& value;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RunProgressBar)
};
