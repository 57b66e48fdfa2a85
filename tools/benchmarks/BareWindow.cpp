#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>

// An empty window of the wizard's size and nothing else: what the framework alone costs at
// rest, for the benchmark to set beside the application's own figure. With --striped-bar it
// holds the framework's own progress bar, striped (progress unknown) where the wizard has its
// bar: what the framework costs to animate one.
namespace
{
    constexpr int width = 600;
    constexpr int height = 400;
    constexpr int barX = 60;
    constexpr int barBottomGap = 120;
    constexpr int barWidthLoss = 125;
    constexpr int barHeight = 25;
    const char* const title = "Framework alone";
}

int main (int argc, char* argv[])
{
    const bool striped = argc > 1 && std::strcmp (argv[1], "--striped-bar") == 0;
    juce::ScopedJuceInitialiser_GUI framework;

    double progress = -1.0;   // unknown: the bar shows moving stripes
    juce::ProgressBar bar (progress);

    juce::Component content;
    content.setSize (width, height);

    if (striped)
    {
        bar.setBounds (barX, height - barBottomGap, width - barWidthLoss, barHeight);
        content.addAndMakeVisible (bar);
    }

    juce::DocumentWindow window (title, juce::Colours::black, juce::DocumentWindow::allButtons, true);
    window.setUsingNativeTitleBar (true);
    window.setContentNonOwned (&content, true);
    window.centreWithSize (width, height);
    window.setVisible (true);

    // Ended by a signal, as the benchmark ends it.
    juce::MessageManager::getInstance()->runDispatchLoop();
    window.clearContentComponent();
    return 0;
}
