#pragma once

#include "bootloader/BootLoader.h"
#include "bootloader/UnitWatch.h"
#include "style/ChangelogComponent.h"
#include "style/KeyboardFocusWatch.h"
#include "wizard/BackdropCache.h"
#include "wizard/WizardFlow.h"
#include "wizard/WizardState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class ChangelogWindow;
class PushButton;
class TextPanel;
class VarnholtLookAndFeel;

/** The update wizard: the main window's whole content. Leads the user through its
    screens and owns at most one bootloader connection at a time.

    Keyboard: whenever the main button shows it takes the keyboard focus (at once if the
    wizard's window has it, else as soon as the focus comes back to the wizard); when it hides
    (the run started, or went on after a stall) the keyboard stays off SHOW CHANGELOG unless
    Tab takes it there; Tab and Shift+Tab move between it and SHOW CHANGELOG; Return or Space
    presses either. When the
    changelog window closes, the wizard's window is brought back to the front.

    Updates start by themselves, as NEXT starts them: on the enter-update-mode screen when a
    unit in update mode is there or arrives, and on the connection-failed RETRY screen when a
    unit arrives (one that was there already would fail the same way again). Screens after a
    run has written the unit watch nothing: the unit is never written again unasked.

    Screen readers: the panel's text is the title of a static-text component, and every new
    text on the panel after the first screen (a screen's instructions or a status line) is
    announced, without moving the focus; a text that goes on from the one shown is announced
    by what it adds. */
class MainContentComponent final : public juce::Component,
                                   public juce::Button::Listener,
                                   public BootLoaderOwner,
                                   private juce::ComponentListener
{
public:
    /** Builds everything and enters the welcome screen. */
    MainContentComponent();
    ~MainContentComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void buttonClicked (juce::Button*) override;

    /** What the running connection says, from its timer: status lines and progress, a
        stall (RETRY offered, the connection keeps listening) or a resumption, and the run's
        ending, which leads to the screen that says how it ended; WizardFlow says which
        of them move the wizard on. */
    void handleRunEvent (const RunEvent& event) override;

    /** Says a line to assistive technology. */
    using Announcer = std::function<void (const juce::String&)>;

    /** Replaces the announcer, juce::AccessibilityHandler::postAnnouncement by default: on
        platforms without a native screen-reader bridge that call does nothing, so tests
        listen here instead. */
    void setAnnouncer (Announcer newAnnouncer);

    WizardState getState() const noexcept { return flow.getScreen(); }
    const juce::String& getStatusText() const noexcept { return statusText; }
    double getProgress() const noexcept { return progress; }
    bool hasBootLoader() const noexcept { return bootLoader != nullptr; }
    /** The live connection, or null. */
    BootLoader* getBootLoader() const noexcept { return bootLoader.get(); }

    /** The turn every connection of this wizard takes to call hidapi: an application that
        quits may wait for a worker let go inside a call (HidapiTurn::quitWaitMs). */
    std::shared_ptr<HidapiTurn> getHidapiTurn() const { return hidapiTurn; }

    /** The watch for a unit on the screens that start an update by themselves, or null. */
    UnitWatch* getUnitWatch() const noexcept { return unitWatch.get(); }

    /** The clock every connection from now on keeps, and whether the unit watches from now
        on tick themselves; tests drive time with their own. */
    void setConnectionClock (BootLoaderClock clock);

    /** The prefix of the locks every connection from now on takes before it opens a unit;
        tests that must not meet other copies of the application use one of their own. */
    void setUnitLockPrefix (std::string prefix);
    /** Where every connection from now on keeps the record of its run; tests choose a folder. */
    void setRecordPlace (RecordPlace place);
    /** The images every connection from now on writes; tests give them device figures. */
    void setImages (FirmwareImages images);

    /** The open changelog window, or null. */
    ChangelogWindow* getChangelogWindow() const noexcept;

    static constexpr const char* title = "VARNHOLT COMPRESSOR FIRMWARE UPDATER";

private:
    /** Carries out what the flow says, in the order it says; may destroy the connection
        or the watch whose call brought the event. */
    void apply (const WizardFlow::Step& step);
    /** The screen's main button and bar; its text comes with the step. */
    void showScreen (WizardState screen);

    void paintBackdrop (juce::Graphics&) const;
    void openChangelog();
    /** The identified unit's changelog comes first from now on, in an open window too. */
    void showChangelogOf (const RunEvent& identified);
    /** A fresh connection to the unit at unitPath (the first listed if empty), the old one gone first. */
    void startConnection (const std::string& unitPath);
    void endConnection();
    /** From now on a unit that counts starts the update, as NEXT would. */
    void startWatch (UnitWatch::Counts counts);
    /** Shows or hides the bar; the panel's text keeps clear of it while it shows. */
    void showProgressBar (bool shown);

    /** Puts a new text on the panel, repaints it and announces it. */
    void showText (const juce::String& newText);

    void showMainButton (const juce::String& caption);
    /** Hides the main button; the keyboard stays in the wizard if the button had it. */
    void hideMainButton();
    void giveMainButtonTheFocus();
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
    void focusOfChildComponentChanged (FocusChangeType) override;
    /** Where the keyboard should go when it comes back to the wizard, if anywhere. */
    juce::Component* componentWantingFocus() const;
    void componentBeingDeleted (juce::Component&) override;   // the changelog window closes

    std::unique_ptr<VarnholtLookAndFeel> lookAndFeel;
    WizardFlow flow;
    juce::Image backgroundImage;
    juce::Path logoPath;
    juce::Rectangle<float> textArea;
    BackdropCache backdrop;
    std::unique_ptr<TextPanel> textPanel;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<PushButton> mainButton;
    std::unique_ptr<PushButton> changelogButton;
    std::unique_ptr<juce::Component> focusHolder;   // has the keyboard while a focused main button is hidden
    double progress = 0.0;                          // what progressBar reads, on its own 30 ms timer
    juce::String statusText;
    Announcer announcer;
    bool announcing = false;                                                               // the first screen's text is read from the panel, not announced
    bool mainButtonWantsFocus = false;                                                     // shown while the focus was in another window
    juce::Component::SafePointer<juce::Component> focusOnReturn;                           // held the keyboard when the changelog opened
    KeyboardFocusWatch focusWatch { *this, [this] { return componentWantingFocus(); } };   // the keyboard's return from the changelog
    // Outlives every connection: a worker let go inside hidapi hands it to the next.
    const std::shared_ptr<HidapiTurn> hidapiTurn = std::make_shared<HidapiTurn>();
    ConnectionSettings connectionSettings;
    std::unique_ptr<BootLoader> bootLoader;
    std::unique_ptr<UnitWatch> unitWatch;   // only while a screen starts updates by itself
    juce::Component::SafePointer<ChangelogWindow> changelogWindow;
    ChangelogModel unitModel = ChangelogModel::none;   // the last unit identified

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};
