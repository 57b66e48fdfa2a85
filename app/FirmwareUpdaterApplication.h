#pragma once

#include "app/QuitSignals.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The application object: one main window whose content is the update wizard. */
class FirmwareUpdaterApplication final : public juce::JUCEApplication
{
public:
    FirmwareUpdaterApplication() = default;
    ~FirmwareUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;

    /** Ignores the command line; opens the main window, and takes the system's stop signals
        as a quit request from then on. */
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;

    /** Quits at once, also during an update: nothing is asked. A stop signal (a shutdown's
        SIGTERM, a logout's SIGHUP) comes here too. */
    void systemRequestedQuit() override;

    //==============================================================================
    /** The one top-level window; owns the wizard as its content. */
    class MainWindow final : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name);
        ~MainWindow() override;

        void closeButtonPressed() override;

        /** Each new native window gets the name that window lists read (setNativeWindowName). */
        void parentHierarchyChanged() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<QuitSignals> quitSignals;
    std::unique_ptr<MainWindow> mainWindow;
};
