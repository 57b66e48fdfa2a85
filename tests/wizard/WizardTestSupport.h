#pragma once

#include "style/ChangelogWindow.h"
#include "tests/support/MessageLoop.h"
#include "wizard/MainContentComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

/** Stands in for the real application: counts quit requests instead of quitting. */
class TestApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Quelbrin tests"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    void initialise (const juce::String&) override {}
    void shutdown() override {}
    void systemRequestedQuit() override { ++quitRequests; }

    static TestApplication& get() { return *dynamic_cast<TestApplication*> (getInstance()); }

    int quitRequests = 0;
};

/** The status line of a run whose unit stopped answering, as the screen says it. */
inline constexpr const char* noResponseLine = "There was no response from device";

/** True when the panel says the unit stopped answering: the line, what to do, and under them
    the lines that name the run's record when there is one. */
bool saysNoResponse (const juce::String& panelText);

/** Generous: a whole run takes seconds here, much longer under a sanitizer. */
inline constexpr int wholeRunTimeoutMs = 240000;

/** A fresh wizard whose connections take a lock of this test process's own. */
std::unique_ptr<MainContentComponent> makeWizard();

/** Destroys the wizard, then waits for any worker it let go to come out of its last call: a
    test's clock or unit must outlive every worker that reads them. False if one never came out. */
bool letTheWizardGo (std::unique_ptr<MainContentComponent>& wizard);

/** A fresh wizard with no unit attached. Its connections keep still time and tick only
    when the test ticks them (getBootLoader()->tick()), so nothing happens behind its back. */
std::unique_ptr<MainContentComponent> makeWizardWithoutUnit();

/** Where the wizards of makeWizard keep their records: a folder in the working directory. */
RecordPlace testRecordPlace();

/** The record a failure screen's text names on its last line; none when it names none. */
juce::File recordNamedBy (const juce::String& screenText);

/** A clock whose time stands still and whose connections tick only when told. */
BootLoaderClock stillClock();

/** The wizard's child with this component ID, as a button. */
juce::Button& findButton (MainContentComponent& wizard, const char* id);

/** Clicks like a user: the click is delivered through the message loop; returns once it has
    reached the button's listeners. */
void click (juce::Button& button);

/** Runs the message loop until every message posted before the call has been delivered and
    no button inside the component shows pressed (a clicked button does until it has been
    painted and its timer has run; this paints the component); true when both hold in time. */
bool pumpUntilAtRest (juce::Component& component, int timeoutMs = 5000);

/** Runs the message loop until the connection's worker has begun two reads of the simulated
    unit since the call: what the unit had sent by then is read and acted on, and whatever
    the worker wrote in answer is written. True when it has in time. */
bool pumpUntilTheWorkerReadsAgain (int timeoutMs = 10000);

/** True when the wizard's progress bar shows a flat fill of this share of its inner width and
    background beyond it, as its top inner row of pixels (which no percentage reaches) has it;
    stripes are never a share. */
bool barShowsShare (MainContentComponent& wizard, double share);

/** True when the wizard's progress bar, painted now, shows stripes: the indeterminate form,
    and the form at exactly 1 (all sent, the unit still checking). */
bool barPaintsStripes (MainContentComponent& wizard);

/** The ending a connection hands its owner, as a test hands it to the wizard: check for the
    endings after the unit was written (finished, startNotWritten). */
RunEvent endingOf (RunEvent::Kind kind, UpdateCheck check = UpdateCheck::verified);

/** A progress event of this share (0 to 1), as the connection reports lines sent. */
RunEvent progressOf (double share);

/** True when an X server is named; the tests that need one skip without it. */
bool haveDisplay();

/** The wizard in a real window on the desktop, as the application shows it: a native title
    bar, and a window that passes the keyboard on to the wizard's first button. */
class WizardWindow final : public juce::DocumentWindow
{
public:
    explicit WizardWindow (std::unique_ptr<MainContentComponent> wizard);
    ~WizardWindow() override;

    MainContentComponent& wizard() const;

    /** Runs the message loop until the window holds the keyboard focus; false if it never does. */
    bool waitForFocus (int timeoutMs = 5000);

    /** A key as the window system delivers it: to the focused component, Tab moving the focus. */
    void press (const juce::KeyPress& key);

    void closeButtonPressed() override {}
};

/** Keys as a user types them. */
namespace keys
{
    const juce::KeyPress returnKey { juce::KeyPress::returnKey };
    const juce::KeyPress space { juce::KeyPress::spaceKey, 0, ' ' };
    const juce::KeyPress tab { juce::KeyPress::tabKey };
    const juce::KeyPress shiftTab { juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0 };
    const juce::KeyPress escape { juce::KeyPress::escapeKey };
}

/** Tests of the wizard in a real window: they skip without a display, and leave no window
    behind (an open changelog window owns itself, so it is closed here). */
class WindowedWizard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! haveDisplay())
            GTEST_SKIP() << "needs a display (scripts/test provides one)";
    }

    void TearDown() override
    {
        if (auto* changelog = window != nullptr ? window->wizard().getChangelogWindow() : nullptr)
            delete changelog;

        window = nullptr;
    }

    MainContentComponent& wizard() { return window->wizard(); }

    std::unique_ptr<WizardWindow> window;
};


