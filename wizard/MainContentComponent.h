#pragma once

#include "bootloader/BootLoader.h"
#include "bootloader/UnitWatch.h"
#include "style/KeyboardFocusWatch.h"
#include "wizard/BackdropCache.h"
#include "wizard/WizardState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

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
        ending, which leads to the screen that says how it ended. Ignored outside updating. */
    void handleRunEvent (const RunEvent& event) override;

    /** Says a line to assistive technology. */
    using Announcer = std::function<void (const juce::String&)>;

    /** Replaces the announcer, juce::AccessibilityHandler::postAnnouncement by default: on
        platforms without a native screen-reader bridge that call does nothing, so tests
        listen here instead. */
    void setAnnouncer (Announcer newAnnouncer);

    WizardState getState() const noexcept { return state; }
    const juce::String& getStatusText() const noexcept { return statusText; }
    double getProgress() const noexcept { return progress; }
    bool hasBootLoader() const noexcept { return bootLoader != nullptr; }
    /** The live connection, or null. */
    BootLoader* getBootLoader() const noexcept { return bootLoader.get(); }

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
    /** Called by the connection's timer when no unit could be opened in time or the unit
        is not a supported model. Shows the retry screen with a line saying which case it
        is; ignored outside updating. */
    void connectionFailed (const ConnectionFailure& failure);

    /** Called by the connection's timer as its very last action when its run has ended:
        destroys that connection and shows the up-to-date screen, saying so when the update
        could not be verified. Ignored outside updating. */
    void updateFinished (UpdateCheck check);

    /** Called by the connection's timer when the unit's flash does not match the image: shows
        the verification-failed screen, the connection's line and what RETRY does, with the bar
        where the run left it. RETRY runs the whole update again. Ignored outside updating. */
    void verificationFailed();

    /** Called by the connection's timer as its very last action when the start request could
        not be written: destroys that connection and shows the not-started screen, which says
        that the firmware is on the unit (verified or not, as check says) and that unplugging
        the unit and plugging it in again starts it, with the bar where the run left it and
        CLOSE. Ignored outside updating. */
    void startNotWritten (UpdateCheck check);

    /** Called by the connection's timer after its last request went unanswered. The user
        may start over from there; the connection keeps listening until then. */
    void connectionStalled();

    /** Called by the connection's timer when a late answer let a stalled run go on: RETRY
        hides, and the run's own line replaces the stall's. */
    void connectionResumed();

    /** The connection's latest status line replaces the panel's text. */
    void showStatusLine (const juce::String& line);

    /** The image for the unit cannot be sent; nothing was erased. Shows the line on the
        RETRY screen, which starts nothing by itself. */
    void imageRefused (const juce::String& line);

    /** The bar takes it up on its own timer, within 30 ms. */
    void setProgress (double share) noexcept;

    void paintBackdrop (juce::Graphics&) const;
    void setState (WizardState newState);
    void updateTexts();
    void openChangelog();
    void startConnection();
    void endConnection();
    /** From now on a unit that counts starts the update, as NEXT would. */
    void watchForUnit (UnitWatch::Counts counts);
    /** Shows or hides the bar; the panel's text keeps clear of it while it shows. */
    void showProgressBar (bool shown);

    /** Puts a new text on the panel, repaints it and announces it. */
    void showText (const juce::String& newText);

    /** Keeps where the ending run's record is, for the failure screen that follows. */
    void keepRecordOfTheRun();
    /** Under a failure screen's text: the line naming the record, or nothing. */
    juce::String recordLine() const;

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
    WizardState state = WizardState::blank;
    juce::Image backgroundImage;
    juce::Path logoPath;
    juce::Rectangle<float> textArea;
    BackdropCache backdrop;
    std::unique_ptr<TextPanel> textPanel;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<PushButton> mainButton;
    std::unique_ptr<PushButton> changelogButton;
    std::unique_ptr<juce::Component> focusHolder;                  // has the keyboard while a focused main button is hidden
    double progress = 0.0;   // what progressBar reads, on its own 30 ms timer
    juce::String statusText;
    juce::String runLine;                                          // the running connection's latest line other than the stall's
    Announcer announcer;
    bool announcing = false;                                       // the first screen's text is read from the panel, not announced
    bool mainButtonWantsFocus = false;                             // shown while the focus was in another window
    juce::Component::SafePointer<juce::Component> focusOnReturn;   // held the keyboard when the changelog opened
    KeyboardFocusWatch focusWatch { *this, [this] { return componentWantingFocus(); } };   // the keyboard's return from the changelog
    bool stalled = false;                                          // the running connection gave up waiting for an answer
    UpdateCheck updateCheck = UpdateCheck::verified;               // how the last run checked the flash it wrote
    juce::File recordOfTheRun;                                     // the last failed run's, for its screen
    ConnectionSettings connectionSettings;
    std::string arrivedUnitPath;                                   // the unit the watch saw arrive, for the run it starts
    std::unique_ptr<BootLoader> bootLoader;
    std::unique_ptr<UnitWatch> unitWatch;                          // only while a screen starts updates by itself
    juce::Component::SafePointer<ChangelogWindow> changelogWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};
