#include "wizard/RunProgressBar.h"

namespace
{
    constexpr double wholePercent = 100.0;
}

RunProgressBar::RunProgressBar (double& valueToShow)
    : juce::ProgressBar (valueToShow),
      value (valueToShow)
{
}

void RunProgressBar::paint (juce::Graphics& g)
{
    const auto now = value;
    juce::String text;

    // As the framework words it; the timer still says when to repaint.
    if (now >= 0.0 && now <= 1.0)
        text << juce::roundToInt (now * wholePercent) << '%';

    getLookAndFeel().drawProgressBar (g, *this, getWidth(), getHeight(), now, text);
}
