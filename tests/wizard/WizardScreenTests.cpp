/*
 * Draws the wizard and its text panel into images and checks pixels, sizes and painted lines. The
 * parameterized test clicks its way to a screen, hands the wizard the run event that ends the run,
 * waits until nothing moves and compares fixed places of the snapshot with the background picture,
 * the button's colour and the bar's frame. The other tests check how TextPanel keeps long texts
 * clear of a covered area and cuts a long path, how two failure screens read after a run, and that
 * a snapshot at one scale does not depend on an earlier one at another.
 */
#include "WizardTestSupport.h"

#include "wizard/ScreenTexts.h"
#include "simulator/SimulatedUnit.h"
#include "wizard/TextPanel.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

namespace
{
    // Places on the wizard, in its own coordinates.
    const juce::Point<int> insidePanel { 60, 160 };   // the panel's top-left corner area, no text
    // The panel's left edge is at x 50, so this point lies 25 pixels to the left of it, at a
    // height where the panel is drawn.
    const juce::Point<int> outsidePanel { 25, 200 };
    const juce::Point<int> mainButtonCorner { 228, 360 };   // no caption reaches it
    // Centred on x 300, the middle of the 600-pixel wizard. Only the light pixels of the caption
    // are counted in it.
    const juce::Rectangle<int> mainButtonCaption { 234, 362, 132, 22 };
    // Covers x 60 to 534 and y 280 to 304, since the right and bottom edges of a juce::Rectangle
    // lie just outside it.
    const juce::Rectangle<int> progressBarBounds { 60, 280, 475, 25 };

    const juce::Colour buttonAtRest { 0xff333333 };
    const juce::Colour barBackground { 0xff555555 };

    // Compares red, green and blue one by one and leaves alpha out. The tolerance takes up
    // rounding when colours are blended: with a tolerance of 1, 0x33 (51) matches 50 to 52.
    bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
    {
        return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
    }

    // A brightness above 0.5 picks out light text and passes over the button's grey (0x33, or 0.2)
    // and the bar's (0x55, about 0.33).
    int brightPixels (const juce::Image& image, juce::Rectangle<int> area)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.5f)
                    ++count;

        return count;
    }

    struct Screen
    {
        const char* name;
        int clicks;   // main-button clicks from the welcome screen
        // Picks the event handed to the wizard after the clicks; with none the test looks at the
        // screen the clicks have reached.
        enum
        {
            none,
            fails,
            finishes,
            failsVerification,
            leavesUnstarted
        } then;                // what the connection reports afterwards
        const char* caption;   // null: the main button is hidden
        bool barShown;
    };

    void PrintTo (const Screen& screen, std::ostream* os) { *os << screen.name; }

    // Each row gets its own wizard from SetUp, so clicks and events of one screen cannot affect
    // another.
    class WizardScreen : public ::testing::TestWithParam<Screen>
    {
    protected:
        void SetUp() override
        {
            wizard = makeWizardWithoutUnit();
            // The expected pixels are read from the picture itself, so the test needs no copied
            // colour values for it.
            background = juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
        }

        std::unique_ptr<MainContentComponent> wizard;
        juce::Image background;
    };

    TEST_P (WizardScreen, DrawsPanelButtonAndProgressBarInTheirPlaces)
    {
        const auto& screen = GetParam();

        // No click stays on the welcome screen, one reaches enterUpdateMode and two start a run,
        // which each of the ending events needs.
        for (int i = 0; i < screen.clicks; ++i)
            click (findButton (*wizard, "mainButton"));

        // The ending is handed straight to the wizard instead of being played through a run. The
        // failure is left at its defaults, because only the screen it leads to is checked.
        if (screen.then == Screen::fails)
            wizard->handleRunEvent (RunEvent::failed ({}));
        else if (screen.then == Screen::finishes)
            wizard->handleRunEvent (endingOf (RunEvent::Kind::finished, UpdateCheck::verified));
        else if (screen.then == Screen::failsVerification)
            wizard->handleRunEvent (endingOf (RunEvent::Kind::verificationFailed));
        else if (screen.then == Screen::leavesUnstarted)
            wizard->handleRunEvent (endingOf (RunEvent::Kind::startNotWritten, UpdateCheck::verified));

        // A picture taken while something still moves could hold colours between two states, so
        // the test stops here if the wizard does not come to rest.
        ASSERT_TRUE (pumpUntilAtRest (*wizard));

        // At scale 1 a pixel of the image is a unit of the wizard's coordinates. The places above
        // are used as pixel positions, so a wrong size ends the test.
        const auto image = wizard->createComponentSnapshot (wizard->getLocalBounds(), true, 1.0f);
        ASSERT_EQ (image.getWidth(), 600);
        ASSERT_EQ (image.getHeight(), 400);

        // The panel is black at 60 % over the background; outside it the picture shows as it is.
        const auto under = background.getPixelAt (insidePanel.x, insidePanel.y);
        // Black at 60 % leaves 40 % of what lies beneath: a channel of 200 becomes 80. The
        // tolerance of 4 allows for rounding in both calculations.
        EXPECT_TRUE (near (image.getPixelAt (insidePanel.x, insidePanel.y),
                           under.withMultipliedBrightness (0.4f), 4))
            << image.getPixelAt (insidePanel.x, insidePanel.y).toDisplayString (false).toStdString();
        EXPECT_TRUE (near (image.getPixelAt (outsidePanel.x, outsidePanel.y),
                           background.getPixelAt (outsidePanel.x, outsidePanel.y)));

        const auto& mainButton = findButton (*wizard, "mainButton");
        const auto buttonShown = near (image.getPixelAt (mainButtonCorner.x, mainButtonCorner.y), buttonAtRest, 1);
        // Works both ways: with a caption the corner must have the button's grey, and without one
        // it must not, so a hidden button that is still drawn fails.
        EXPECT_EQ (buttonShown, screen.caption != nullptr)
            << image.getPixelAt (mainButtonCorner.x, mainButtonCorner.y).toDisplayString (false).toStdString();

        if (screen.caption != nullptr)
        {
            EXPECT_EQ (mainButton.getButtonText(), screen.caption);
            // The area holds 132 x 22 = 2904 pixels; more than 20 light ones are enough to show
            // that text is there without depending on the font.
            EXPECT_GT (brightPixels (image, mainButtonCaption), 20) << "the caption is drawn";
        }

        // The progress bar shows while updating only, with its one-pixel frame at its edges.
        const auto frameTop = image.getPixelAt (progressBarBounds.getCentreX(), progressBarBounds.getY());
        // getBottom() is 305, one past the last row, so the lower frame is read at y 304.
        const auto frameBottom = image.getPixelAt (progressBarBounds.getCentreX(), progressBarBounds.getBottom() - 1);
        const auto aboveBar = image.getPixelAt (progressBarBounds.getCentreX(), progressBarBounds.getY() - 1);
        EXPECT_EQ (near (frameTop, barBackground, 1), screen.barShown);
        EXPECT_EQ (near (frameBottom, barBackground, 1), screen.barShown);
        // Holds on every screen. Where the bar is shown it proves that the frame starts at y 280
        // and is not part of a larger grey area.
        EXPECT_FALSE (near (aboveBar, barBackground, 1));
    }

    // The last four rows share two clicks and differ only in the event that ends the run. A null
    // caption marks the updating screen, the one row where the button gives way to the bar.
    const Screen screens[] = {
        { "welcome", 0, Screen::none, "START", false },
        { "enterUpdateMode", 1, Screen::none, "NEXT", false },
        { "updating", 2, Screen::none, nullptr, true },
        { "updateRetry", 2, Screen::fails, "RETRY", false },
        { "upToDate", 2, Screen::finishes, "CLOSE", false },
        { "verificationFailed", 2, Screen::failsVerification, "RETRY", false },
        { "notStarted", 2, Screen::leavesUnstarted, "CLOSE", false },
    };

    INSTANTIATE_TEST_SUITE_P (Screens, WizardScreen, ::testing::ValuesIn (screens),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    juce::Rectangle<int> brightBounds (const juce::Image& image)
    {
        // Starts at the first light pixel and grows to hold the others: pixels at (3, 4) and (7,
        // 5) give x 3, y 4, width 5 and height 2. It stays empty when no pixel is light.
        juce::Rectangle<int> bounds;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.5f)
                    bounds = bounds.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : bounds.getUnion ({ x, y, 1, 1 });

        return bounds;
    }

    // The ending screens' texts are taller than the panel above the bar, which is drawn over
    // the panel: none of their lines may go under it.
    TEST (TextPanel, KeepsALongTextClearOfTheCoveredAreaAndAShortLineWhereItWas)
    {
        // The wizard's bar at (60, 280), moved into the coordinates of a panel whose corner is at
        // (50, 150).
        const juce::Rectangle<int> bar { 10, 130, 475, 25 };   // where the wizard's bar lies over its panel
        TextPanel panel;
        panel.setBounds (0, 0, 500, 225);

        // One panel serves all the calls, so each sets the covered area anew; an empty rectangle
        // takes away the bar of the call before.
        const auto drawn = [&] (const juce::String& text, juce::Rectangle<int> covered) {
            panel.setText (text);
            panel.setCoveredArea (covered);
            return brightBounds (panel.createComponentSnapshot (panel.getLocalBounds()));
        };

        for (const auto& text : { getScreenText (WizardState::verificationFailed), getScreenText (WizardState::notStarted, UpdateCheck::verified),
                                  getScreenText (WizardState::notStarted, UpdateCheck::unverified) })
        {
            const auto free = drawn (text, {});
            // Without this the checks below would prove nothing: a text that ends above y 130 by
            // itself never has to move.
            ASSERT_GT (free.getBottom(), bar.getY()) << "a text that would reach the bar: " << text;

            const auto above = drawn (text, bar);
            // The bottom edge is exclusive, so a value below 130 leaves at least one dark row
            // between the text and the bar.
            EXPECT_LT (above.getBottom(), bar.getY()) << text;
            EXPECT_GT (above.getY(), 0) << text;
            // Guards against making room by narrowing the text: if it is 400 pixels wide when
            // free, it must stay wider than 300 above the bar.
            EXPECT_GT (above.getWidth(), free.getWidth() * 3 / 4) << "not squeezed: " << text;
        }

        // A line that does not reach the bar must stay in exactly the same place, whether an area
        // is covered or not.
        EXPECT_EQ (drawn ("Programming...", bar), drawn ("Programming...", {}));
    }

    //==============================================================================
    /** The panel's text at the panel's own size, every word whole, and the path on the last
        line: whole, or cut in its middle with its start and its file's name kept. */
    void expectReadableAtAGlance (MainContentComponent& wizard)
    {
        const auto& text = wizard.getStatusText();
        const auto& panel = dynamic_cast<const TextPanel&> (*wizard.findChildWithID ("textPanel"));
        // The lines as the panel lays them out, which can be more than the text's own because long
        // ones wrap.
        const auto painted = panel.getPaintedLines();
        // The record's path stands after the last line break. With no line break this is the whole
        // text, which the check for "/" or "~" then rejects.
        const auto path = text.fromLastOccurrenceOf ("\n", false, false);
        const auto ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);

        EXPECT_EQ (panel.getTextHeight(), 20.0f) << "shrunk to fit: " << text;
        // The last painted line is read by index below. An ASSERT in a helper leaves only the
        // helper; the calling test goes on.
        ASSERT_FALSE (painted.isEmpty());
        EXPECT_TRUE (path.startsWith ("/") || path.startsWith ("~")) << text;

        const auto last = painted[painted.size() - 1];

        // A cut path is split at the ellipsis. "/srv/a/run-1.txt" may be painted as "/srv", the
        // ellipsis and "run-1.txt": the path must start with the first part and end with the
        // second, which must keep ".txt".
        if (last != path)
        {
            const auto head = last.upToFirstOccurrenceOf (ellipsis, false, false);
            const auto tail = last.fromFirstOccurrenceOf (ellipsis, false, false);
            EXPECT_TRUE (last.contains (ellipsis) && path.startsWith (head) && path.endsWith (tail) && tail.endsWith (".txt"))
                << "the path's line: " << last << "\nof: " << path;
        }

        // Every other word as the text has it: nothing broken mid-word.
        auto words = juce::StringArray::fromTokens (text.replace ("\n", " "), " ", {});

        for (const auto& line : painted)
        {
            // The path's line was checked above, and a path cut in the middle is not a word of the
            // text.
            if (line == last)
                continue;

            for (const auto& word : juce::StringArray::fromTokens (line, " ", {}))
                EXPECT_TRUE (words.contains (word)) << "'" << word << "' in: " << line;
        }
    }

    // The screens met most after a failed run: no unit found, and a cable pulled mid-run.
    TEST (FailureScreens, ReadAtAGlanceWithTheRecordsPathOnOneLine)
    {
        {
            // This wizard lives in a block of its own, so it is gone before the simulated unit is
            // configured for the second half.
            auto wizard = makeWizardWithoutUnit();
            click (findButton (*wizard, "mainButton"));
            click (findButton (*wizard, "mainButton"));

            // Ticks the boot loader by hand until the search for a unit ends the run and the
            // wizard leaves the updating screen.
            while (wizard->getState() == WizardState::updating)
                wizard->getBootLoader()->tick();

            ASSERT_EQ (wizard->getState(), WizardState::updateRetry);
            ASSERT_TRUE (wizard->getStatusText().startsWith ("There is problem with connection:\n\nNo unit in update mode was found"));
            expectReadableAtAGlance (*wizard);
        }

        // Configured before the second wizard is made, so the run that its second click starts
        // meets a unit that goes away partway through.
        simunit::Config config;
        config.unplugAfterPrograms = 5;
        simunit::configure (config);
        auto wizard = makeWizard();
        click (findButton (*wizard, "mainButton"));
        click (findButton (*wizard, "mainButton"));
        // A pulled cable ends the run as a unit that was disconnected, on the RETRY screen.
        ASSERT_TRUE (pumpUntil ([&] { return wizard->getState() == WizardState::updateRetry; }, wholeRunTimeoutMs)) << wizard->getStatusText();
        // Other failures lead to the same RETRY screen, so the text has to show that this was the
        // disconnection.
        ASSERT_TRUE (wizard->getStatusText().contains ("disconnected")) << wizard->getStatusText();
        expectReadableAtAGlance (*wizard);
    }

    // A path too wide for the panel at any reasonable length is cut, never wrapped.
    TEST (TextPanel, CutsAWordTooWideForALineInItsMiddle)
    {
        TextPanel panel;
        panel.setBounds (0, 0, 500, 225);
        // Has no space to wrap at and is too wide for the 500-pixel panel at the full text height.
        const juce::String path = "/srv/studio/quelbrin/records/of/every/unit/in/the/building/run-2027-01-04T22-09-21.459Z-24765.txt";
        panel.setText ("The record of this run:\n" + path);

        const auto painted = panel.getPaintedLines();
        // Exactly two lines means the path was not wrapped. The test ends here otherwise, since
        // both lines are read by index next.
        ASSERT_EQ (painted.size(), 2) << painted.joinIntoString (" | ");
        EXPECT_EQ (painted[0], "The record of this run:");
        EXPECT_TRUE (painted[1].startsWith ("/srv/") && painted[1].endsWith ("-24765.txt")) << painted[1];
        EXPECT_LT (painted[1].length(), path.length());
        // The room must come from cutting the path, not from shrinking the text.
        EXPECT_EQ (panel.getTextHeight(), 20.0f);
    }

    //==============================================================================
    int differingPixels (const juce::Image& a, const juce::Image& b)
    {
        // Images of different sizes give -1, which fails a comparison with 0 and avoids comparing
        // pixels that only one of them has.
        if (a.getBounds() != b.getBounds())
            return -1;

        int count = 0;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    ++count;

        return count;
    }

    // The backdrop is drawn once and reused, per pixel scale: an image kept from one scale
    // must never stand in at another (a blurred window on a scaled display).
    TEST (WizardBackdrop, EachScalePaintsAsIfItWereTheFirst)
    {
        const auto snapshot = [] (MainContentComponent& wizard, float scale) {
            return wizard.createComponentSnapshot (wizard.getLocalBounds(), true, scale);
        };

        // The reference picture: a wizard whose first snapshot is at scale 2, so nothing drawn at
        // scale 1 can have entered it.
        juce::Image freshAtTwo;

        {
            auto wizard = makeWizardWithoutUnit();
            freshAtTwo = snapshot (*wizard, 2.0f);
        }

        auto wizard = makeWizardWithoutUnit();
        // The order one, two, one changes the scale in both directions. A backdrop kept from scale
        // 1 would differ from the reference at scale 2, and one kept from scale 2 would show in
        // the last snapshot.
        const auto atOne = snapshot (*wizard, 1.0f);
        const auto atTwo = snapshot (*wizard, 2.0f);
        const auto atOneAgain = snapshot (*wizard, 1.0f);

        // Twice the wizard's width of 600, which shows that the snapshot was really made at the
        // larger scale.
        EXPECT_EQ (atTwo.getWidth(), 1200);
        EXPECT_EQ (differingPixels (atTwo, freshAtTwo), 0);
        EXPECT_EQ (differingPixels (atOneAgain, atOne), 0);
    }
}
