#pragma once

#include "bootloader/BootLoader.h"
#include "wizard/ProgressRelay.h"
#include "wizard/WizardState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

class ChangelogWindow;
class VarnholtLookAndFeel;

/** The update wizard: the main window's whole content. Leads the user through its
    screens and owns at most one bootloader connection at a time. */
class MainContentComponent final : public juce::Component,
                                   public juce::Button::Listener,
                                   public BootLoaderOwner
{
public:
    /** Builds everything and enters the welcome screen. */
    MainContentComponent();
    ~MainContentComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void buttonClicked (juce::Button*) override;

    /** Called by the connection's timer when no unit could be opened in time or the unit
        is not a supported model. Shows the retry screen; ignored outside updating. */
    void connectionFailed() override;

    /** Called by the connection's timer as its very last action when its run has ended:
        destroys that connection and shows the up-to-date screen. Ignored outside updating. */
    void updateFinished() override;

    /** Called by the connection's timer after its last request went unanswered. The user
        may start over from there; the connection keeps listening until then. */
    void connectionStalled() override;

    /** Called by the connection's timer when a late answer let a stalled run go on. */
    void connectionResumed() override;

    /** The connection's latest status line replaces the panel's text. */
    void showStatusLine (const juce::String& line) override;

    /** Written whole by the connection's worker; the bar shows it on the message thread. */
    void setProgress (double share) noexcept override;

    WizardState getState() const noexcept { return state; }
    const juce::String& getStatusText() const noexcept { return statusText; }
    double getProgress() const noexcept { return progress.load (std::memory_order_relaxed); }
    bool hasBootLoader() const noexcept { return bootLoader != nullptr; }
    /** The live connection, or null. */
    BootLoader* getBootLoader() const noexcept { return bootLoader.get(); }

    /** The clock every connection from now on keeps; tests drive time with their own. */
    void setConnectionClock (BootLoaderClock clock);
    /** The open changelog window, or null. */
    ChangelogWindow* getChangelogWindow() const noexcept;

    static constexpr const char* title = "VARNHOLT COMPRESSOR FIRMWARE UPDATER";

private:
    void drawPanelText (juce::Graphics&) const;
    void setState (WizardState newState);
    void updateTexts();
    void openChangelog();
    void startConnection();

    std::unique_ptr<VarnholtLookAndFeel> lookAndFeel;
    WizardState state = WizardState::blank;
    juce::Image backgroundImage;
    juce::Path logoPath;
    juce::Rectangle<float> textArea;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<juce::TextButton> mainButton;
    std::unique_ptr<juce::TextButton> changelogButton;
    std::atomic<double> progress { 0.5 };   // written whole by the connection's worker
    double displayedProgress = 0.5;         // what progressBar reads, on the message thread
    std::unique_ptr<ProgressRelay> progressRelay;
    juce::String statusText;
    bool stalled = false;   // the running connection gave up waiting for an answer
    BootLoaderClock connectionClock = BootLoaderClock::system();
    std::unique_ptr<BootLoader> bootLoader;
    juce::Component::SafePointer<ChangelogWindow> changelogWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};
