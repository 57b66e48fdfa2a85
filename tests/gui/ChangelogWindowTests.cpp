/*
 * Tests the changelog view first as a bare component, then inside its desktop window. The helper
 * functions reach the component's children by position, button first and editor second, so the
 * tests depend on that order. The window fixture builds a hidden window before each test, and
 * open() then sizes and shows it. A safe pointer holds the window and turns null once it is
 * deleted, which is how the closing tests see their result.
 */
#include "LookAndFeelTestSupport.h"

#include "style/ChangelogComponent.h"
#include "style/ChangelogWindow.h"

#include "BinaryData.h"

using namespace quelbrin_test;

namespace
{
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

    // The editor offers no access to its viewport, so it is looked up among the editor's direct
    // children.
    juce::Viewport& viewportOf (juce::TextEditor& editor)
    {
        juce::Viewport* viewport = nullptr;

        for (auto* child : editor.getChildren())
            if (auto* v = dynamic_cast<juce::Viewport*> (child))
                viewport = v;

        EXPECT_NE (viewport, nullptr);
        return *viewport;
    }

    // The expected text comes from the embedded resource itself, so editing the changelog needs no
    // change to the comparison. The size is passed because the resource is a byte block with a
    // known length.
    juce::String changelogResource()
    {
        return juce::String::fromUTF8 (BinaryData::VH_OC_changelog_txt, BinaryData::VH_OC_changelog_txtSize);
    }

    //==============================================================================
    // The content on its own: no window, so no display needed.
    using ChangelogComponentTest = DefaultLookAndFeel;

    TEST_F (ChangelogComponentTest, ShowsTheWholeChangelogReadOnly)
    {
        ChangelogComponent content;

        EXPECT_EQ (content.getWidth(), 100);
        EXPECT_EQ (content.getHeight(), 100);
        ASSERT_EQ (content.getNumChildComponents(), 2);
        EXPECT_EQ (closeButtonOf (content).getButtonText(), "Close");

        // The text view keeps each CR LF pair as one line break.
        auto& editor = editorOf (content);
        const auto text = changelogResource().replace ("\r\n", "\n");
        // An empty resource would match an empty editor, and the comparison below would then prove
        // nothing.
        ASSERT_TRUE (text.isNotEmpty());
        EXPECT_EQ (editor.getText(), text);
        EXPECT_TRUE (editor.isMultiLine());
        EXPECT_TRUE (editor.isReadOnly());
        EXPECT_FALSE (editor.isCaretVisible());
        EXPECT_EQ (editor.getFont().getHeight(), 15.0f);
        EXPECT_FALSE (editor.getFont().isBold());
        // The name is asked of the typeface in use, not of the font's request, so a substituted
        // typeface would show up here.
        EXPECT_EQ (editor.getFont().getTypefacePtr()->getName(), "Lato");

        // Typing and deleting change nothing.
        editor.setCaretPosition (0);
        // False means the key was not consumed, so it passes on to the parent components. The
        // window's Escape handling relies on this when the text view has the focus.
        EXPECT_FALSE (editor.keyPressed (juce::KeyPress ('x', 0, 'x')));
        EXPECT_FALSE (editor.keyPressed (juce::KeyPress (juce::KeyPress::deleteKey)));
        EXPECT_EQ (editor.getText(), text);
    }

    // One content size with the child bounds expected for it, relative to the content. The name
    // becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    struct LayoutCase
    {
        const char* name;
        int width, height;
        juce::Rectangle<int> editor, button;
    };

    // GoogleTest finds this through the argument's namespace and prints the name; otherwise a
    // failure would show the struct's raw bytes.
    void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name; }

    // The numbers follow one pattern: the editor is the width less 20 by the height less 80, and
    // the button sits at x = width / 2 - 80, y = height - 50. With integer division 501 / 2 - 80
    // is 170, the same as for 500. At width 100 the button starts at -30 and sticks out on both
    // sides.
    const LayoutCase layoutCases[] = {
        { "opened500x350", 500, 350, { 10, 10, 480, 270 }, { 170, 300, 150, 30 } },
        { "oddSize501x351", 501, 351, { 10, 10, 481, 271 }, { 170, 301, 150, 30 } },
        { "initial100x100", 100, 100, { 10, 10, 80, 20 }, { -30, 50, 150, 30 } },
    };

    class ChangelogLayout : public DefaultLookAndFeel,
                            public ::testing::WithParamInterface<LayoutCase>
    {};

    TEST_P (ChangelogLayout, ChildrenFollowTheSize)
    {
        const auto& c = GetParam();
        ChangelogComponent content;
        // Resizing lays the children out at once, so no message loop is needed. For the 100 x 100
        // case the size does not change, so that case checks the layout left by construction.
        content.setSize (c.width, c.height);

        EXPECT_EQ (editorOf (content).getBounds(), c.editor);
        EXPECT_EQ (closeButtonOf (content).getBounds(), c.button);
    }

    // The last argument names each instance after its case, for example
    // ChangelogComponent/ChangelogLayout.ChildrenFollowTheSize/opened500x350.
    INSTANTIATE_TEST_SUITE_P (ChangelogComponent, ChangelogLayout, ::testing::ValuesIn (layoutCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (ChangelogComponentTest, LongLinesWrapWithoutHorizontalScrolling)
    {
        ChangelogComponent content;
        content.setSize (500, 350);
        auto& editor = editorOf (content);

        auto expectNoHorizontalScroll = [&] (const char* what) {
            auto& viewport = viewportOf (editor);
            EXPECT_FALSE (viewport.getHorizontalScrollBar().isVisible()) << what;
            EXPECT_LE (editor.getTextWidth(), viewport.getMaximumVisibleWidth()) << what;
            EXPECT_EQ (viewport.getViewPositionX(), 0) << what;

            // The first line is in view. (While the view is still 100 x 100 the framework
            // scrolls it down past the top indent, and the larger size does not scroll back.)
            const auto firstCharacter = editor.getTextBounds ({ 0, 1 }).getBounds();
            EXPECT_TRUE (editor.getLocalBounds().contains (firstCharacter)) << what;
        };

        expectNoHorizontalScroll ("the changelog");

        // A line as long as the changelog's longest (229 characters), far wider than the view.
        juce::String longLine;

        // Each round adds 9 characters, so the loop ends after 26 rounds at 234 and the cut below
        // leaves exactly 229. The spaces give the editor places to wrap.
        while (longLine.length() < 229)
            longLine << "firmware ";

        longLine = longLine.substring (0, 229);
        // The editor is 480 wide, so a line of more than 1000 needs at least three rows. The
        // height check at the end of the test builds on this.
        ASSERT_GT (editor.getFont().getStringWidthFloat (longLine), 1000.0f);

        // Read-only stops the user's edits, not text set by code.
        editor.setText (longLine);
        expectNoHorizontalScroll ("a 229-character line");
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

            // The anchor has no parent, so its bounds count as screen positions. Its centre is
            // (400, 300), which puts a 500 x 350 window centred on it at (150, 125).
            anchor.setBounds (100, 100, 600, 400);
            window = new ChangelogWindow();
        }

        // Deletes only a window that is still there. After a test that closed it, or a skipped
        // set-up, the pointer is null and the delete does nothing.
        void TearDown() override
        {
            delete window.getComponent();
        }

        /** Sizes and shows the window the way the wizard opens it. */
        void open()
        {
            window->centreAroundComponent (&anchor, 500, 350);
            window->setVisible (true);
        }

        // Delivers queued messages and window system events for the given time. JUCE offers this
        // call only when modal loops are permitted in the build.
        static void runMessageLoop (int milliseconds)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
        }

        juce::Component anchor;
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
        // The content still has its own initial size here; open() is what brings it to 500 x 350.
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
        // The native title bar lies outside the component's bounds, so the content fills the full
        // 500 x 350, and the child bounds below equal those of the opened500x350 layout case.
        EXPECT_EQ (content->getBounds(), juce::Rectangle<int> (0, 0, 500, 350));
        EXPECT_EQ (editorOf (*content).getBounds(), juce::Rectangle<int> (10, 10, 480, 270));
        EXPECT_EQ (closeButtonOf (*content).getBounds(), juce::Rectangle<int> (170, 300, 150, 30));

        // Centred on the opener.
        EXPECT_EQ (window->getScreenBounds().getCentre(), anchor.getScreenBounds().getCentre());
    }

    // The closes flag sets two expectations: that the key is reported as consumed and that the
    // window is gone.
    struct EscapeCase
    {
        const char* name;
        int keyCode;
        juce::ModifierKeys modifiers;
        bool closes;
    };

    void PrintTo (const EscapeCase& c, std::ostream* os) { *os << c.name; }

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

        // The key goes straight to the window, so this test needs no keyboard focus. The result is
        // kept in a local because the window may no longer exist after the call. No messages are
        // run before the checks, so the deletion has to happen within the call.
        const auto consumed = window->keyPressed (juce::KeyPress (c.keyCode, c.modifiers, 0));

        EXPECT_EQ (consumed, c.closes);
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

        // At most 40 rounds of 250 ms, ending as soon as the editor itself has the focus. The
        // message loop must run in each round, as the focus change arrives as a window system
        // event.
        for (auto waited = 0; waited < giveUpAfterMs && ! editor.hasKeyboardFocus (false); waited += askEveryMs)
        {
            window->toFront (true);
            editor.grabKeyboardFocus();
            runMessageLoop (askEveryMs);
        }

        // Without the focus the key below would not start at the text view, and the test would say
        // nothing about its path.
        ASSERT_TRUE (editor.hasKeyboardFocus (false)) << "the window could not take the keyboard focus";

        auto* peer = window->getPeer();
        ASSERT_NE (peer, nullptr);
        // Entering at the peer sends the key along the route of a real key press: to the focused
        // component first, then up through its parents. The peer and the editor go away with the
        // window, so neither is used after this.
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));

        EXPECT_EQ (window, nullptr);
    }

    // One way of closing the window. The lambdas capture nothing, so they convert to a plain
    // function pointer. The reference passed in may refer to a deleted window once the call
    // returns.
    struct CloseCase
    {
        const char* name;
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
        // Taken before closing, since the window cannot be asked for its content afterwards. It
        // shows that the content is deleted along with the window.
        juce::Component::SafePointer<juce::Component> content (window->getContentComponent());

        GetParam().close (*window);
        runMessageLoop (100);   // a button click is delivered through the message queue

        EXPECT_EQ (window, nullptr);
        EXPECT_EQ (content, nullptr);
    }

    INSTANTIATE_TEST_SUITE_P (ChangelogWindow, ChangelogWindowClosing, ::testing::ValuesIn (closeCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
