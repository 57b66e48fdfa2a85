/*
 * Drives the wizard by its buttons and checks what a screen reader would get from it: the roles,
 * titles, values and text in the accessibility tree, and the lines announced. The tests open a
 * wizard through ScreenReader, which records each announcement together with the component that
 * had the focus at that moment. They then click through the screens, pumping the message loop
 * where a run must progress, and look elements up with findInTree(). Where a simulated unit is
 * configured, that comes before the wizard is made.
 */
#include "WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"
#include "style/ChangelogWindow.h"
#include "wizard/ScreenTexts.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

// What a screen reader finds, read back through the framework's accessibility handlers: the
// same objects that Windows UI Automation and macOS Accessibility are given.
namespace
{
    using Role = juce::AccessibilityRole;

    /** Every handler under this one that a screen reader is shown. */
    void collect (juce::AccessibilityHandler& handler, std::vector<juce::AccessibilityHandler*>& found)
    {
        // Depth first, each parent before its children. The handler passed in is not added itself,
        // so a root has to be checked separately.
        for (auto* child : handler.getChildren())
        {
            found.push_back (child);
            collect (*child, found);
        }
    }

    // The first handler with this role and exactly this title, or null, also when the root has no
    // handler. The handler belongs to its component, so look it up again after the screen changes
    // instead of keeping it.
    juce::AccessibilityHandler* findInTree (juce::Component& root, Role role, const juce::String& title)
    {
        auto* rootHandler = root.getAccessibilityHandler();

        if (rootHandler == nullptr)
            return nullptr;

        std::vector<juce::AccessibilityHandler*> all;
        collect (*rootHandler, all);

        for (auto* handler : all)
            if (handler->getRole() == role && handler->getTitle() == title)
                return handler;

        return nullptr;
    }

    // The tree as text for failure messages, one line per handler: the role as its enum number,
    // then the title in quotes. A root without a handler gives an empty text.
    juce::String describeTree (juce::Component& root)
    {
        juce::String text;
        std::vector<juce::AccessibilityHandler*> all;

        if (auto* handler = root.getAccessibilityHandler())
            collect (*handler, all);

        for (auto* handler : all)
            text << (int) handler->getRole() << " \"" << handler->getTitle() << "\"\n";

        return text;
    }

    class ScreenReader : public WindowedWizard
    {
    protected:
        void open (std::unique_ptr<MainContentComponent> newWizard)
        {
            // Set before the window takes the wizard over, so lines spoken while the window is
            // being made are recorded too. Both lists grow together, which keeps their indices in
            // step.
            newWizard->setAnnouncer ([this] (const juce::String& line) {
                announcements.add (line);
                focusedWhenAnnounced.push_back (juce::Component::getCurrentlyFocusedComponent());
            });
            window = std::make_unique<WizardWindow> (std::move (newWizard));
        }

        juce::StringArray announcements;
        // Entry i is the focus at announcements[i], null if nothing had it. The pointers are only
        // compared, so a component that has since gone does no harm.
        std::vector<juce::Component*> focusedWhenAnnounced;
    };

    TEST_F (ScreenReader, ReadsTheWelcomeTextAndTheButtonsByTheirCaptions)
    {
        open (makeWizardWithoutUnit());

        auto* panel = findInTree (wizard(), Role::staticText, getScreenText (WizardState::welcome));
        ASSERT_NE (panel, nullptr) << describeTree (wizard());
        // The panel has no accessor here, so it is reached as a sibling of the main button.
        EXPECT_FALSE (findButton (wizard(), "mainButton").getParentComponent()->findChildWithID ("textPanel")->getWantsKeyboardFocus())
            << "read, not tabbed to";

        // Asked directly, since findInTree() leaves out the root's own handler.
        auto* group = wizard().getAccessibilityHandler();
        ASSERT_NE (group, nullptr);
        EXPECT_EQ (group->getRole(), Role::group);
        EXPECT_EQ (group->getTitle(), "VARNHOLT COMPRESSOR FIRMWARE UPDATER");

        EXPECT_NE (findInTree (wizard(), Role::button, "START"), nullptr) << describeTree (wizard());
        EXPECT_NE (findInTree (wizard(), Role::button, "SHOW CHANGELOG"), nullptr);
        EXPECT_TRUE (announcements.isEmpty()) << "the first screen is read, not announced";

        click (findButton (wizard(), "mainButton"));
        EXPECT_NE (findInTree (wizard(), Role::staticText, getScreenText (WizardState::enterUpdateMode)), nullptr);
        EXPECT_NE (findInTree (wizard(), Role::button, "NEXT"), nullptr);
        // The new caption must replace the old one: a START still in the tree would be offered
        // beside NEXT.
        EXPECT_EQ (findInTree (wizard(), Role::button, "START"), nullptr);
        // Comparing the whole list also proves that the screen was announced once and nothing else
        // was said.
        EXPECT_EQ (announcements, juce::StringArray (getScreenText (WizardState::enterUpdateMode)));
    }

    TEST_F (ScreenReader, HearsEachStatusLineOnceWithoutTheFocusMovingAndReadsTheProgress)
    {
        simunit::Config config;
        config.answerLatencyUs = 1000;
        simunit::configure (config);
        open (makeWizard());
        // Without the focus in the window, the focus checks below would have nothing to compare.
        ASSERT_TRUE (window->waitForFocus());

        click (findButton (wizard(), "mainButton"));   // START
        click (findButton (wizard(), "mainButton"));   // NEXT
        // The reference for the loop near the end: whatever has the focus now must keep it until
        // the last line is announced. Null fails the next check, as it has no parent.
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        ASSERT_TRUE (wizard().isParentOf (focused)) << "the keyboard stays in the wizard";
        ASSERT_NE (focused, &findButton (wizard(), "changelogButton")) << "and is not handed to SHOW CHANGELOG";

        // Part-way through programming the bar's value is what the wizard shows.
        ASSERT_TRUE (pumpUntil ([this] { return wizard().getProgress() > 0.1; }, 60000)) << wizard().getStatusText();
        auto* bar = findInTree (wizard(), Role::progressBar, "Update progress");
        ASSERT_NE (bar, nullptr) << describeTree (wizard());
        ASSERT_NE (bar->getValueInterface(), nullptr);
        EXPECT_TRUE (bar->getValueInterface()->isReadOnly());
        // The framework's bar answers with the value it was given, not the one it has glided to.
        const auto value = bar->getValueInterface()->getCurrentValue();
        EXPECT_GT (value, 0.1);
        EXPECT_LT (value, 1.0);
        EXPECT_NEAR (value, wizard().getProgress(), 0.05);

        // The panel's title is the status line and this text together, while the two are announced
        // separately. That is why it is joined to "Programming..." here but stands as an entry of
        // its own in inOrder.
        const auto writing = juce::String ("Writing firmware 1.91 to the Ostrel unit.\n") + cautionLine;
        EXPECT_NE (findInTree (wizard(), Role::staticText, "Programming...\n" + writing), nullptr) << describeTree (wizard());

        ASSERT_TRUE (pumpUntil ([this] { return wizard().getState() == WizardState::upToDate; }, 240000));

        // Each line the panel showed, once and in order (a line that lived less than a timer
        // tick never reached the panel), ending with the last screen's text.
        // The firmware and the caution are said once, as they come; each new line over them alone.
        const juce::StringArray inOrder { "Connecting...", "Checking device...", writing, "Erasing...", "Programming...",
                                          UpdateProtocol::checkingLine, "CRC: -57.26", getScreenText (WizardState::upToDate) };   // the Ostrel image's CRC, 0x1AC7
        const auto heard = announcements.joinIntoString (" | ");
        // Stops the test here if too little was said, so the indexing below stays in range even
        // after the first entry is removed.
        ASSERT_GE (announcements.size(), 4) << heard;
        EXPECT_EQ (announcements[0], getScreenText (WizardState::enterUpdateMode)) << heard;
        // The first line came with START, before the focus was noted, and is not in inOrder. It
        // leaves both lists, or their indices would no longer match.
        announcements.remove (0);
        focusedWhenAnnounced.erase (focusedWhenAnnounced.begin());
        EXPECT_EQ (announcements[0], "Connecting...") << heard;
        EXPECT_TRUE (announcements.contains ("Programming...")) << heard;
        EXPECT_TRUE (announcements.contains (writing)) << heard;
        EXPECT_EQ (announcements[announcements.size() - 1], getScreenText (WizardState::upToDate)) << heard;

        // Strictly greater covers three faults at once: a repeated line compares 3 with 3, a line
        // out of order 2 with 3, and an unknown line has index -1. A skipped line passes, as from
        // 0 to 2.
        for (int i = 1; i < announcements.size(); ++i)
            EXPECT_GT (inOrder.indexOf (announcements[i]), inOrder.indexOf (announcements[i - 1])) << heard;

        // Only the new CLOSE button took the focus; no announcement moved it.
        for (size_t i = 0; i + 1 < focusedWhenAnnounced.size(); ++i)
            EXPECT_EQ (focusedWhenAnnounced[i], focused) << announcements[(int) i];

        // The loop above leaves out the last entry, because the focus may move with the final
        // screen. False means the button itself must have it, not a child.
        EXPECT_TRUE (findButton (wizard(), "mainButton").hasKeyboardFocus (false));
    }

    TEST_F (ScreenReader, HearsThatTheUnitStoppedAnswering)
    {
        simunit::Config config;
        // Only identify goes unanswered, so the run gets as far as asking the unit and then
        // stalls.
        config.faultsFor (simunit::Command::identify).neverAnswer = true;
        simunit::configure (config);
        open (makeWizard());

        click (findButton (wizard(), "mainButton"));
        click (findButton (wizard(), "mainButton"));
        ASSERT_TRUE (pumpUntil ([this] { return announcements.contains ("There was no response from device"); }, 20000))
            << announcements.joinIntoString (" | ");
        EXPECT_TRUE (saysNoResponse (wizard().getStatusText())) << wizard().getStatusText();
        EXPECT_NE (findInTree (wizard(), Role::staticText, wizard().getStatusText()), nullptr);
        EXPECT_NE (findInTree (wizard(), Role::button, "RETRY"), nullptr);

        // Then, said apart from the line, what to do and where the run's record is.
        const auto recordLine = describeRecord (recordNamedBy (wizard().getStatusText()));
        // An empty record line would leave the text expected below ending in two line breaks, and
        // the failure would be harder to read.
        ASSERT_TRUE (recordLine.isNotEmpty()) << wizard().getStatusText();
        // Instructions, a blank line and the record form one announcement, so contains() needs the
        // whole text to match.
        EXPECT_TRUE (announcements.contains (getScreenText (WizardState::stalled) + "\n\n" + recordLine)) << announcements.joinIntoString (" | ");
    }

    TEST_F (ScreenReader, ReadsTheWholeChangelog)
    {
        open (makeWizardWithoutUnit());
        click (findButton (wizard(), "changelogButton"));
        auto* changelog = wizard().getChangelogWindow();
        ASSERT_NE (changelog, nullptr);

        auto* text = findInTree (*changelog, Role::staticText, "Changelog");
        ASSERT_NE (text, nullptr) << describeTree (*changelog);
        // The title only names the element; the changelog itself is read through the text
        // interface.
        auto* textInterface = text->getTextInterface();
        ASSERT_NE (textInterface, nullptr);
        EXPECT_TRUE (textInterface->isReadOnly());

        // Line ends are folded to \n before comparing: "a\r\nb" counts 4 characters, "a\nb" 3.
        // Decoding the UTF-8 first makes length() count characters, not bytes, as the interface
        // does.
        const auto expected = juce::String::fromUTF8 (BinaryData::VH_OC_changelog_txt, BinaryData::VH_OC_changelog_txtSize)
                                  .replace ("\r\n", "\n");
        EXPECT_EQ (textInterface->getTotalNumCharacters(), expected.length());
        // The range's end is exclusive, so 0 to the total covers the whole text.
        EXPECT_EQ (textInterface->getText ({ 0, textInterface->getTotalNumCharacters() }), expected);

        EXPECT_NE (findInTree (*changelog, Role::button, "Close"), nullptr);
    }
}
