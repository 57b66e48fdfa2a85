#include <juce_gui_basics/juce_gui_basics.h>

// An empty window of the wizard's size and nothing else: what the framework alone costs at
// rest, for the benchmark to set beside the application's own figure.
namespace
{
    constexpr int width = 600;
    constexpr int height = 400;
    const char* const title = "Framework alone";
}

int main()
{
    juce::ScopedJuceInitialiser_GUI framework;

    juce::DocumentWindow window (title, juce::Colours::black, juce::DocumentWindow::allButtons, true);
    window.setUsingNativeTitleBar (true);
    window.centreWithSize (width, height);
    window.setVisible (true);

    // Ended by a signal, as the benchmark ends it.
    juce::MessageManager::getInstance()->runDispatchLoop();
    return 0;
}
