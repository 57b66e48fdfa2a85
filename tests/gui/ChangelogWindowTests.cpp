/*
 * Checks the changelog view and the window that holds it, by reaching into their child components
 * and reading text, toggle states, bounds and focus order. The content tests build the component
 * alone, change its size or model and compare it with tables of expected values. The window tests
 * put a real window on the desktop, so they are skipped when no display is at hand, and hold it
 * through a pointer that turns null on deletion, which is how closing is observed. Clicks travel
 * through the message queue, so a test has to run the message loop after a click before it looks
 * at the outcome.
 */
#include "LookAndFeelTestSupport.h"

#include "style/ChangelogComponent.h"
#include "style/ChangelogWindow.h"

#include "BinaryData.h"

#include <algorithm>
#include <functional>
#include <vector>

using namespace quelbrin_test;

namespace
{
    // Finds the button by its place among the children: Close is child 0, the text view child 1,
    // the tabs children 2 and 3. A change in the order in which the content adds its children has
    // to be followed in these helpers. EXPECT_NE stands here because the ASSERT macros return
    // without a value and so cannot be used in a function that returns one.
    juce::TextButton& closeButtonOf (juce::Component& content)
    {
        auto* button = dynamic_cast<juce::TextButton*> (content.getChildComponent (0));
        EXPECT_NE (button, nullptr);
        return *button;
    }

    juce::TextEditor& editorOf (juce::Component& content)
    {
        auto* editor = dynamic_cast<juce::TextEditor*> (content.getChildComponent (1));
        EXPECT_NE (editor, nullptr);
        return *editor;
    }

    // The editor keeps its scrolling view as an internal child without an accessor for it, so the
    // view is searched for by type among the direct children.
    juce::Viewport& viewportOf (juce::TextEditor& editor)
    {
        juce::Viewport* viewport = nullptr;

        for (auto* child : editor.getChildren())
            if (auto* v = dynamic_cast<juce::Viewport*> (child))
                viewport = v;

        EXPECT_NE (viewport, nullptr);
        return *viewport;
    }

    // Index 0 is the left tab and index 1 the right one, whichever model each stands for; the
    // model must be read from the caption.
    juce::TextButton& tabOf (juce::Component& content, int index)
    {
        auto* tab = dynamic_cast<juce::TextButton*> (content.getChildComponent (2 + index));
        EXPECT_NE (tab, nullptr);
        return *tab;
    }

    /** The resource's text as the text view shows it: each CR LF pair one line break. */
    juce::String shownText (const char* data, int size)
    {
        return juce::String::fromUTF8 (data, size).replace ("\r\n", "\n");
    }

    const juce::String ostrelChangelog = shownText (BinaryData::VH_OC_changelog_txt, BinaryData::VH_OC_changelog_txtSize);
    const juce::String tarvikChangelog = shownText (BinaryData::VH_TC_changelog_txt, BinaryData::VH_TC_changelog_txtSize);

    // Runs the message loop in slices of 10 ms until the condition holds. The condition is tested
    // before each slice, so one that already holds costs no waiting, and once more at the end, so
    // a change in the last slice still counts. With the default limit that is at most 1000 slices;
    // the limit adds up the slices asked for, not the time that really passed.
    bool pumpUntil (std::function<bool()> condition, int giveUpAfterMs = 10000)
    {
        constexpr int pumpMs = 10;

        for (auto waited = 0; waited < giveUpAfterMs && ! condition(); waited += pumpMs)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (pumpMs);

        return condition();
    }

    //==============================================================================
    // The content on its own: no window, so no display needed.
    using ChangelogComponentTest = DefaultLookAndFeel;

    TEST_F (ChangelogComponentTest, ShowsTheWholeChangelogReadOnly)
    {
        ChangelogComponent content;

        EXPECT_EQ (content.getWidth(), 100);
        EXPECT_EQ (content.getHeight(), 100);
        // The helpers pick children by index, so a wrong count ends the test here before the
        // checks below rest on the wrong child.
        ASSERT_EQ (content.getNumChildComponents(), 4);
        EXPECT_EQ (closeButtonOf (content).getButtonText(), "Close");

        // The text view keeps each CR LF pair as one line break.
        auto& editor = editorOf (content);
        const auto text = ostrelChangelog;
        ASSERT_TRUE (text.isNotEmpty());
        // If both resources held the same text, the comparisons that tell the models apart would
        // prove nothing.
        ASSERT_NE (text, tarvikChangelog);
        EXPECT_EQ (editor.getText(), text);
        EXPECT_TRUE (editor.isMultiLine());
        EXPECT_TRUE (editor.isReadOnly());
        EXPECT_FALSE (editor.isCaretVisible());
        EXPECT_EQ (editor.getFont().getHeight(), 15.0f);
        EXPECT_FALSE (editor.getFont().isBold());
        EXPECT_EQ (editor.getFont().getTypefacePtr()->getName(), "Lato");

        // Typing and deleting change nothing.
        editor.setCaretPosition (0);
        // False means that the read-only view does not consume the key, so the key goes on to the
        // parent components. The window's Escape handling depends on the same behaviour.
        EXPECT_FALSE (editor.keyPressed (juce::KeyPress ('x', 0, 'x')));
        EXPECT_FALSE (editor.keyPressed (juce::KeyPress (juce::KeyPress::deleteKey)));
        EXPECT_EQ (editor.getText(), text);
    }

    //==============================================================================
    struct ModelCase
    {
        const char* name;
        // What the component is asked to put first; it may be none, in which case the shown field
        // tells which model takes its place.
        ChangelogModel modelFirst;
        const char* firstTab;
        const char* secondTab;
        ChangelogModel shown;
    };

    // GoogleTest finds this overload through the namespace of its argument, so it must stay beside
    // the type. Without it a failing case would be printed as raw bytes.
    void PrintTo (const ModelCase& c, std::ostream* os) { *os << c.name; }

    const ModelCase modelCases[] = {
        { "noUnitYet", ChangelogModel::none, "Ostrel", "Tarvik", ChangelogModel::ostrel },
        { "ostrel", ChangelogModel::ostrel, "Ostrel", "Tarvik", ChangelogModel::ostrel },
        { "tarvik", ChangelogModel::tarvik, "Tarvik", "Ostrel", ChangelogModel::tarvik },
    };

    // Anything but tarvik gives the Ostrel text, so none is answered in the same way as the
    // component answers it. The reference is to one of the constants above and stays valid for the
    // whole run.
    const juce::String& changelogOf (ChangelogModel model)
    {
        return model == ChangelogModel::tarvik ? tarvikChangelog : ostrelChangelog;
    }

    class ChangelogModelFirst : public DefaultLookAndFeel,
                                public ::testing::WithParamInterface<ModelCase>
    {
    protected:
        // Takes the whole picture at once: captions in order, the first tab on and the second off,
        // the model reported and the text in the view. Checking only one of them would miss a tab
        // that is lit while the other model's text is shown.
        void expectShown (ChangelogComponent& content, const ModelCase& c)
        {
            EXPECT_EQ (tabOf (content, 0).getButtonText(), c.firstTab);
            EXPECT_EQ (tabOf (content, 1).getButtonText(), c.secondTab);
            EXPECT_TRUE (tabOf (content, 0).getToggleState());
            EXPECT_FALSE (tabOf (content, 1).getToggleState());
            EXPECT_EQ (content.getShownModel(), c.shown);
            EXPECT_EQ (editorOf (content).getText(), changelogOf (c.shown));
        }
    };

    TEST_P (ChangelogModelFirst, TheModelAtHandHasTheFirstTabAndShows)
    {
        ChangelogComponent content (GetParam().modelFirst);
        expectShown (content, GetParam());
    }

    // A unit identified while the window is open: the same picture as a window opened for it,
    // whatever was shown before.
    TEST_P (ChangelogModelFirst, AnOpenWindowTakesTheModelLater)
    {
        // With three starting models and three parameters this covers nine changes, among them the
        // change to the model already shown. Each starts with a new component, so no change
        // inherits state from the one before.
        for (const auto before : { ChangelogModel::none, ChangelogModel::ostrel, ChangelogModel::tarvik })
        {
            ChangelogComponent content (before);
            content.showModelFirst (GetParam().modelFirst);
            expectShown (content, GetParam());
        }
    }

    // Either tab reaches the other changelog, as a click does (through the message loop).
    TEST_P (ChangelogModelFirst, TheOtherTabShowsTheOtherModel)
    {
        const auto& c = GetParam();
        ChangelogComponent content (c.modelFirst);
        content.setSize (500, 350);
        // Derived from the model shown and not from the one asked for, because none has no
        // opposite: for the case noUnitYet the shown model is ostrel, so the other is tarvik.
        const auto other = c.shown == ChangelogModel::ostrel ? ChangelogModel::tarvik : ChangelogModel::ostrel;

        // triggerClick only posts a message. Nothing has changed when it returns, so the checks
        // have to wait for the pump.
        tabOf (content, 1).triggerClick();
        ASSERT_TRUE (pumpUntil ([&] { return content.getShownModel() == other; }));
        EXPECT_EQ (editorOf (content).getText(), changelogOf (other));
        EXPECT_FALSE (tabOf (content, 0).getToggleState());
        EXPECT_TRUE (tabOf (content, 1).getToggleState());
        EXPECT_EQ (tabOf (content, 1).getButtonText(), c.secondTab) << "the tabs keep their order";

        // Clicking the shown tab again changes nothing; the first one goes back.
        tabOf (content, 1).triggerClick();
        // Both clicks are now in the queue and are handled in this order once the loop runs.
        tabOf (content, 0).triggerClick();
        ASSERT_TRUE (pumpUntil ([&] { return content.getShownModel() == c.shown; }));
        EXPECT_EQ (editorOf (content).getText(), changelogOf (c.shown));
        EXPECT_TRUE (tabOf (content, 0).getToggleState());
        EXPECT_FALSE (tabOf (content, 1).getToggleState());
    }

    // The lambda makes the case's name the last part of the test's name, so names must be unique
    // within the table and hold only letters, digits and underscores.
    INSTANTIATE_TEST_SUITE_P (ChangelogComponent, ChangelogModelFirst, ::testing::ValuesIn (modelCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    // Another model's text starts at its first line, not where the last one was scrolled to.
    TEST_F (ChangelogComponentTest, AnotherModelShowsFromTheTop)
    {
        ChangelogComponent content;
        // At its initial 100 x 100 the content leaves the text view no height, so it needs a real
        // size before a scroll position means anything.
        content.setSize (500, 350);
        auto& viewport = viewportOf (editorOf (content));

        viewport.setViewPosition (0, 200);
        // Without this check a view that never scrolled would pass the final comparison with 0.
        ASSERT_GT (viewport.getViewPositionY(), 0) << "the Ostrel text is taller than the view";

        tabOf (content, 1).triggerClick();
        ASSERT_TRUE (pumpUntil ([&] { return content.getShownModel() == ChangelogModel::tarvik; }));
        EXPECT_EQ (viewport.getViewPositionY(), 0);
    }

    // The keyboard and a screen reader meet the text first, then the tabs in their order, then Close.
    TEST_F (ChangelogComponentTest, KeyboardOrderIsTextTabsClose)
    {
        ChangelogComponent content (ChangelogModel::tarvik);
        content.setSize (500, 350);

        // The text view's own scroll bars come with it: only the content's children are in question.
        auto order = content.createFocusTraverser()->getAllComponents (&content);
        // Drops what the traverser found deeper in the tree and keeps the order of the rest, so
        // the comparison below is about order as well as membership.
        order.erase (std::remove_if (order.begin(), order.end(), [&] (auto* c) { return c->getParentComponent() != &content; }),
                     order.end());
        // Close is child 0 yet comes last here, so the order cannot come from the order of the
        // children alone.
        const std::vector<juce::Component*> expected { &editorOf (content), &tabOf (content, 0), &tabOf (content, 1),
                                                       &closeButtonOf (content) };
        EXPECT_EQ (order, expected);
    }

    //==============================================================================
    struct LayoutCase
    {
        const char* name;
        int width, height;
        juce::Rectangle<int> editor, button, firstTab, secondTab;
    };

    void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name; }

    // The tabs stand on the text view's top edge, in the 10-pixel margin's corner.
    const LayoutCase layoutCases[] = {
        { "opened500x350", 500, 350, { 10, 34, 480, 246 }, { 170, 300, 150, 30 }, { 10, 10, 110, 24 }, { 120, 10, 110, 24 } },
        { "oddSize501x351", 501, 351, { 10, 34, 481, 247 }, { 170, 301, 150, 30 }, { 10, 10, 110, 24 }, { 120, 10, 110, 24 } },
        { "initial100x100", 100, 100, { 10, 34, 80, 0 }, { -30, 50, 150, 30 }, { 10, 10, 110, 24 }, { 120, 10, 110, 24 } },
    };

    class ChangelogLayout : public DefaultLookAndFeel,
                            public ::testing::WithParamInterface<LayoutCase>
    {};

    // The expected numbers follow one pattern. The text view starts at 10 + 24 = 34 and ends 70
    // above the bottom: 350 - 70 - 34 = 246. Close lies at half the width, rounded down, minus 80,
    // and 50 above the bottom: 500 gives 170, and so does 501. At 100 x 100 the text view's height
    // would be -4 and is expected as 0, while Close starts at -30, outside the content.
    TEST_P (ChangelogLayout, ChildrenFollowTheSize)
    {
        const auto& c = GetParam();
        ChangelogComponent content;
        content.setSize (c.width, c.height);

        EXPECT_EQ (editorOf (content).getBounds(), c.editor);
        EXPECT_EQ (closeButtonOf (content).getBounds(), c.button);
        EXPECT_EQ (tabOf (content, 0).getBounds(), c.firstTab);
        EXPECT_EQ (tabOf (content, 1).getBounds(), c.secondTab);
    }

    INSTANTIATE_TEST_SUITE_P (ChangelogComponent, ChangelogLayout, ::testing::ValuesIn (layoutCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (ChangelogComponentTest, LongLinesWrapWithoutHorizontalScrolling)
    {
        ChangelogComponent content;
        content.setSize (500, 350);
        auto& editor = editorOf (content);

        // Used for both texts. A hidden bar alone would not show that the lines wrap, so the width
        // of the laid-out text and the horizontal scroll position are checked too.
        auto expectNoHorizontalScroll = [&] (const char* what) {
            auto& viewport = viewportOf (editor);
            EXPECT_FALSE (viewport.getHorizontalScrollBar().isVisible()) << what;
            EXPECT_LE (editor.getTextWidth(), viewport.getMaximumVisibleWidth()) << what;
            EXPECT_EQ (viewport.getViewPositionX(), 0) << what;

            // The first line is in view. (While the view is still 100 x 100 the framework
            // scrolls it down past the top indent, and the larger size does not scroll back.)
            const auto firstCharacter = editor.getTextBounds ({ 0, 1 }).getBounds();
            // The range { 0, 1 } covers only the first character; its box must lie wholly inside
            // the editor, which fails if the view is left scrolled down.
            EXPECT_TRUE (editor.getLocalBounds().contains (firstCharacter)) << what;
        };

        expectNoHorizontalScroll ("the changelog");

        // A line as long as the changelog's longest (229 characters), far wider than the view.
        juce::String longLine;

        // Each round adds 9 characters, so 26 rounds give 234, and the cut below brings it to
        // exactly 229. The spaces give the layout places to break the line.
        while (longLine.length() < 229)
            longLine << "firmware ";

        longLine = longLine.substring (0, 229);
        ASSERT_GT (editor.getFont().getStringWidthFloat (longLine), 1000.0f);

        // Read-only stops the user's input, not a call to setText, so the same editor can be given
        // the test line.
        editor.setText (longLine);
        expectNoHorizontalScroll ("a 229-character line");
        // More than 1000 pixels of text in a view at most 480 wide need at least three lines, so
        // the height must exceed two lines of 15.
        EXPECT_GT (editor.getTextHeight(), 2 * (int) editor.getFont().getHeight());
    }

    //==============================================================================
    // The window puts itself on the desktop when it is built, which needs an X server.
    class ChangelogWindowTest : public DefaultLookAndFeel
    {
    protected:
        void SetUp() override
        {
#if JUCE_LINUX
            // Without DISPLAY the framework would try ":0.0", which may be somebody else's server.
            if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty() || juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
                GTEST_SKIP() << "needs an X display with a window manager (run under Xvfb and openbox)";
#endif

            // Comes after the skip, which returns from SetUp: on a skipped test the window pointer
            // stays null and TearDown has nothing to delete. The anchor has no parent, so its
            // bounds count as screen coordinates, with the centre at 400, 300.
            anchor.setBounds (100, 100, 600, 400);
            window = new ChangelogWindow();
        }

        void TearDown() override
        {
            // The tests that close the window leave the pointer null, and deleting null does
            // nothing. In the other tests the window still exists and is owned here.
            delete window.getComponent();
        }

        /** Sizes and shows the window the way the wizard opens it. */
        void open()
        {
            // The window is built hidden and with content of 100 x 100, so a test that needs its
            // real size or a visible window calls this first.
            window->centreAroundComponent (&anchor, 500, 350);
            window->setVisible (true);
        }

        static void runMessageLoop (int milliseconds)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
        }

        juce::Component anchor;
        // Follows the component without owning it and turns null when the window deletes itself,
        // so comparing it with null is the test for a closed window.
        juce::Component::SafePointer<ChangelogWindow> window;
    };

    TEST_F (ChangelogWindowTest, IsBuiltHiddenOnTheDesktopWithCloseButtonOnly)
    {
        EXPECT_TRUE (window->isOnDesktop());
        EXPECT_FALSE (window->isVisible());
        EXPECT_EQ (window->getName(), "Changelog");
        EXPECT_EQ (window->getBackgroundColour().getARGB(), 0xff36383du);
        EXPECT_TRUE (window->isUsingNativeTitleBar());
        EXPECT_FALSE (window->isResizable());
        EXPECT_TRUE (window->isAlwaysOnTop());

        const auto flags = window->getDesktopWindowStyleFlags();
        EXPECT_NE (flags & juce::ComponentPeer::windowHasCloseButton, 0);
        EXPECT_EQ (flags & juce::ComponentPeer::windowHasMinimiseButton, 0);
        EXPECT_EQ (flags & juce::ComponentPeer::windowHasMaximiseButton, 0);
        EXPECT_EQ (flags & juce::ComponentPeer::windowIsResizable, 0);

        ASSERT_NE (dynamic_cast<ChangelogComponent*> (window->getContentComponent()), nullptr);
        // The size is still the component's own, since the window takes its opening size only
        // later, in open().
        EXPECT_EQ (window->getContentComponent()->getBounds(), juce::Rectangle<int> (0, 0, 100, 100));
    }

    TEST_F (ChangelogWindowTest, OpenedAt500x350)
    {
        open();

        auto* content = window->getContentComponent();
        ASSERT_NE (content, nullptr);
        EXPECT_TRUE (window->isVisible());
        EXPECT_EQ (window->getWidth(), 500);
        EXPECT_EQ (window->getHeight(), 350);
        // The title bar is native and lies outside the component, so the content fills the full
        // 500 x 350 and the layout numbers of the bare component apply.
        EXPECT_EQ (content->getBounds(), juce::Rectangle<int> (0, 0, 500, 350));
        EXPECT_EQ (editorOf (*content).getBounds(), juce::Rectangle<int> (10, 34, 480, 246));
        EXPECT_EQ (closeButtonOf (*content).getBounds(), juce::Rectangle<int> (170, 300, 150, 30));

        // Centred on the opener.
        EXPECT_EQ (window->getScreenBounds().getCentre(), anchor.getScreenBounds().getCentre());
    }

    // What a screen reader gets: the shown model's text under the title "Changelog", and the
    // two tabs as radio buttons, the shown one checked.
    TEST_F (ChangelogWindowTest, AScreenReaderReadsTheShownModelAndItsTabs)
    {
        // Assigning to the pointer would not delete the window made in SetUp, so it goes first;
        // the new one is then deleted by TearDown.
        delete window.getComponent();
        window = new ChangelogWindow (ChangelogModel::tarvik);
        open();
        auto& content = *window->getContentComponent();

        // A component has an accessibility handler only while it belongs to a window with a native
        // handle, which is why this is tested here and not on the bare content.
        auto* text = editorOf (content).getAccessibilityHandler();
        ASSERT_NE (text, nullptr);
        EXPECT_EQ (text->getTitle(), "Changelog");
        auto* textInterface = text->getTextInterface();
        ASSERT_NE (textInterface, nullptr);
        EXPECT_TRUE (textInterface->isReadOnly());
        EXPECT_EQ (textInterface->getText ({ 0, textInterface->getTotalNumCharacters() }), tarvikChangelog);

        for (const auto index : { 0, 1 })
        {
            auto* tab = tabOf (content, index).getAccessibilityHandler();
            ASSERT_NE (tab, nullptr);
            EXPECT_EQ (tab->getRole(), juce::AccessibilityRole::radioButton);
            EXPECT_EQ (tab->getTitle(), index == 0 ? "Tarvik" : "Ostrel");
            EXPECT_EQ (tab->getCurrentState().isChecked(), index == 0);
        }

        // The interface fetched earlier is read again on purpose: the same text view must give the
        // new text, so that a reader already attached to it follows the change.
        window->showModelFirst (ChangelogModel::ostrel);
        EXPECT_EQ (window->getShownModel(), ChangelogModel::ostrel);
        EXPECT_EQ (textInterface->getText ({ 0, textInterface->getTotalNumCharacters() }), ostrelChangelog);
    }

    struct EscapeCase
    {
        const char* name;
        int keyCode;
        juce::ModifierKeys modifiers;
        bool closes;
    };

    void PrintTo (const EscapeCase& c, std::ostream* os) { *os << c.name; }

    // One plain Escape against the same key with each modifier and two other keys, so a handler
    // that looks at the key code and ignores the modifiers fails.
    const EscapeCase escapeCases[] = {
        { "escape", juce::KeyPress::escapeKey, {}, true },
        { "shiftEscape", juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, false },
        { "ctrlEscape", juce::KeyPress::escapeKey, juce::ModifierKeys::ctrlModifier, false },
        { "altEscape", juce::KeyPress::escapeKey, juce::ModifierKeys::altModifier, false },
        { "ctrlShiftEscape", juce::KeyPress::escapeKey,
          juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier, false },
        { "return", juce::KeyPress::returnKey, {}, false },
        { "letterQ", 'q', {}, false },
    };

    class ChangelogWindowKeys : public ChangelogWindowTest,
                                public ::testing::WithParamInterface<EscapeCase>
    {};

    TEST_P (ChangelogWindowKeys, OnlyPlainEscapeClosesAndIsConsumed)
    {
        const auto& c = GetParam();
        open();

        // The key goes straight to the window, so neither the desktop's focus nor the text view
        // plays a part in these cases.
        const auto consumed = window->keyPressed (juce::KeyPress (c.keyCode, c.modifiers, 0));

        EXPECT_EQ (consumed, c.closes);
        // No message loop runs between the key and this check, so the window must be deleted
        // before keyPressed returns.
        EXPECT_EQ (window == nullptr, c.closes);
    }

    INSTANTIATE_TEST_SUITE_P (ChangelogWindow, ChangelogWindowKeys, ::testing::ValuesIn (escapeCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    // Needs the window system's keyboard focus, which other tests' windows on a shared display
    // would take: the suite runs on a display of its own.
    using ChangelogWindowFocus = ChangelogWindowTest;

    // Escape pressed while the text view has the focus passes through the read-only view.
    TEST_F (ChangelogWindowFocus, EscapeInTheTextViewReachesTheWindow)
    {
        open();
        auto& editor = editorOf (*window->getContentComponent());

        // The window manager may be slow to hand a new window the focus: ask now and then.
        constexpr int askEveryMs = 250, giveUpAfterMs = 10000;

        // Asks up to 40 times, 250 ms apart, and stops as soon as the text view itself has the
        // focus; false leaves out focus held by its children.
        for (auto waited = 0; waited < giveUpAfterMs && ! editor.hasKeyboardFocus (false); waited += askEveryMs)
        {
            window->toFront (true);
            editor.grabKeyboardFocus();
            runMessageLoop (askEveryMs);
        }

        ASSERT_TRUE (editor.hasKeyboardFocus (false)) << "the window could not take the keyboard focus";

        // Enters where the window system delivers keys, so the focused text view gets the key
        // first and the window only if the view passes it on.
        auto* peer = window->getPeer();
        ASSERT_NE (peer, nullptr);
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));

        // The editor and the peer went with the window, so from here on only this pointer may be
        // read.
        EXPECT_EQ (window, nullptr);
    }

    struct CloseCase
    {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*close) (ChangelogWindow&);
    };

    void PrintTo (const CloseCase& c, std::ostream* os) { *os << c.name; }

    const CloseCase closeCases[] = {
        // The native title bar's close box reaches the window as userTriedToCloseWindow.
        { "titleBarCloseBox", [] (ChangelogWindow& w) { w.userTriedToCloseWindow(); } },
        { "closeButton", [] (ChangelogWindow& w) { closeButtonOf (*w.getContentComponent()).triggerClick(); } },
        { "escapeKey", [] (ChangelogWindow& w) { w.keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)); } },
    };

    class ChangelogWindowClosing : public ChangelogWindowTest,
                                   public ::testing::WithParamInterface<CloseCase>
    {};

    TEST_P (ChangelogWindowClosing, DeletesTheWindow)
    {
        open();
        // Watches the content separately, to show that the window owns it and takes it along.
        juce::Component::SafePointer<juce::Component> content (window->getContentComponent());

        GetParam().close (*window);
        // Two of the three ways are direct calls; the pause is needed for the button and does no
        // harm to the others, as the reference passed to them is not used again.
        runMessageLoop (100);   // a button click is delivered through the message queue

        EXPECT_EQ (window, nullptr);
        EXPECT_EQ (content, nullptr);
    }

    INSTANTIATE_TEST_SUITE_P (ChangelogWindow, ChangelogWindowClosing, ::testing::ValuesIn (closeCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
