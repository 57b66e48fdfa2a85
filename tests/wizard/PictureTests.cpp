#include "WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"
#include "style/ChangelogWindow.h"
#include "tests/support/TestPaths.h"
#include "wizard/ScreenTexts.h"

#include <gtest/gtest.h>

#include <cmath>

// The pictures in docs/screenshots/ are taken by tools/screenshots.sh from the application in a
// real window. Here each screen is rendered again from the wizard in the same state, in a
// focused window as the application has it, and compared with the committed picture: a
// picture that no longer shows the application fails, and the same script retakes them all.
// The high-DPI tests render the wizard at desktop scales 1.5 and 2.
namespace
{
    const char* const retakeHint = "the application no longer looks like docs/screenshots/: if that is meant, "
                                   "retake the pictures with tools/screenshots.sh and look at them";

    // Which program request the unit of the "updating" picture dies after: the run then holds
    // still at a known progress for the 15 s of the request's attempts.
    constexpr unsigned updatingPictureProgramRequests = 1478;

    // The CRC of the Ostrel image's own bytes over its span, which the simulated unit answers.
    constexpr uint16_t ostrelImageCrc = 0x1AC7;

    juce::File screenshotFile (const juce::String& name)
    {
        return juce::File (testpaths::screenshotsDir).getChildFile (name + ".png");
    }

    /** How far two pictures of the same size differ, per pixel as the largest channel difference. */
    struct Difference
    {
        int pixels = 0;      // differing by more than the tolerance
        double mean = 0.0;   // mean of the per-pixel differences
        juce::Rectangle<int> where;

        juce::String describe() const
        {
            return juce::String (pixels) + " pixels differ, mean difference " + juce::String (mean, 2) + " in " + where.toString();
        }
    };

    Difference compare (const juce::Image& a, const juce::Image& b, int tolerance, juce::Rectangle<int> skipped = {})
    {
        Difference difference;
        double total = 0.0;

        for (int y = 0; y < a.getHeight(); ++y)
        {
            for (int x = 0; x < a.getWidth(); ++x)
            {
                if (skipped.contains (x, y))
                    continue;

                const auto p = a.getPixelAt (x, y);
                const auto q = b.getPixelAt (x, y);
                const auto d = std::max ({ std::abs (p.getRed() - q.getRed()), std::abs (p.getGreen() - q.getGreen()),
                                           std::abs (p.getBlue() - q.getBlue()) });
                total += d;

                if (d > tolerance)
                {
                    ++difference.pixels;
                    difference.where = difference.where.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1)
                                                                  : difference.where.getUnion ({ x, y, 1, 1 });
                }
            }
        }

        difference.mean = total / (double) (a.getWidth() * a.getHeight());
        return difference;
    }

    /** The rendering matches the committed picture: the same size, and within a small tolerance
        (the renderer's rounding may differ between a window and an image; nothing visible may). */
    void expectMatchesPicture (const juce::Image& rendered, const juce::String& name, juce::Rectangle<int> moving = {})
    {
        const auto file = screenshotFile (name);
        const auto committed = juce::ImageFileFormat::loadFrom (file);
        ASSERT_TRUE (committed.isValid()) << file.getFullPathName() << " is missing; " << retakeHint;

        const auto keepFile = juce::File::getCurrentWorkingDirectory().getChildFile ("rendered-" + name + ".png");
        const auto keep = [&] {
            keepFile.deleteFile();
            juce::FileOutputStream stream (keepFile);
            juce::PNGImageFormat().writeImageToStream (rendered, stream);
        };

        if (rendered.getBounds() != committed.getBounds())
        {
            keep();
            FAIL() << name << ": rendered " << rendered.getBounds().toString() << ", the picture is "
                   << committed.getBounds().toString() << "; " << retakeHint;
        }

        const auto difference = compare (rendered, committed, 24, moving);
        const auto allowedPixels = rendered.getWidth() * rendered.getHeight() / 2000;   // 0.05 %

        if (difference.pixels > allowedPixels || difference.mean > 0.5)
        {
            keep();
            ADD_FAILURE() << name << ": " << difference.describe() << " (rendering kept as "
                          << keepFile.getFullPathName() << "); " << retakeHint;
        }
    }

    // The failure screens name the run's record. The pictures are taken with the record in this
    // file of a home folder of their own (tools/screenshots.sh), so the same name shows here.
    const char* const pictureRecord = ".local/state/quelbrin/run-2026-12-17T09-30-00.000Z-4242.txt";

    //==============================================================================
    class Pictures : public WindowedWizard
    {
    protected:
        void TearDown() override
        {
            WindowedWizard::TearDown();
            setenv ("HOME", userHome.toRawUTF8(), 1);
        }

        void open (const simunit::Config& config)
        {
            simunit::configure (config);
            window = std::make_unique<WizardWindow> (makeWizard());
            // "~" on the screen is the home folder: one of the test's own.
            setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            RecordPlace place;
            place.file = home.getChildFile (pictureRecord);
            place.file.getParentDirectory().createDirectory();
            wizard().setRecordPlace (place);
            ASSERT_TRUE (window->waitForFocus()) << "the window manager never focused the window";
        }

        const juce::String userHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        const juce::File home = juce::File::getCurrentWorkingDirectory().getChildFile ("picture-home");

        void openWithoutUnit()
        {
            simunit::Config config;
            config.unitPresent = false;
            open (config);
        }

        void press() { click (findButton (wizard(), "mainButton")); }

        /** The wizard as its window shows it, once what moves has come to rest. */
        juce::Image render (float scale = 1.0f)
        {
            EXPECT_TRUE (pumpUntilAtRest (wizard()));
            return wizard().createComponentSnapshot (wizard().getLocalBounds(), true, scale);
        }
    };

    TEST_F (Pictures, Welcome)
    {
        openWithoutUnit();
        expectMatchesPicture (render(), "welcome");
    }

    TEST_F (Pictures, WelcomeOnAScreenAtTwiceTheScale)
    {
        openWithoutUnit();
        expectMatchesPicture (render (2.0f), "welcome-2x");
    }

    TEST_F (Pictures, EnterUpdateMode)
    {
        openWithoutUnit();
        press();
        expectMatchesPicture (render(), "enter-update-mode");
    }

    TEST_F (Pictures, Updating)
    {
        simunit::Config config;
        config.faultsFor (simunit::Command::writeRecords).holdRequest = updatingPictureProgramRequests;
        open (config);
        press();
        press();

        // The unit keeps busy with that request: the bar stops where its answers left it.
        ASSERT_TRUE (pumpUntil ([] { return simunit::summary().requestsFor (simunit::Command::writeRecords) >= updatingPictureProgramRequests; },
                                60000))
            << wizard().getStatusText();
        ASSERT_TRUE (pumpUntil ([this] { return barShowsShare (wizard(), wizard().getProgress()); }, 10000)) << "the bar glides to its value";
        ASSERT_EQ (wizard().getStatusText(), juce::String ("Programming...\nWriting firmware 1.91 to the Ostrel unit.\n") + cautionLine);
        expectMatchesPicture (render(), "updating");
    }

    TEST_F (Pictures, UpToDate)
    {
        openWithoutUnit();
        press();
        press();
        wizard().handleRunEvent (endingOf (RunEvent::Kind::finished, UpdateCheck::verified));
        expectMatchesPicture (render(), "up-to-date");
    }

    TEST_F (Pictures, UpToDateUnchecked)
    {
        openWithoutUnit();
        press();
        press();
        wizard().handleRunEvent (endingOf (RunEvent::Kind::finished, UpdateCheck::enciphered));
        expectMatchesPicture (render(), "up-to-date-unchecked");
    }

    TEST_F (Pictures, Retry)
    {
        openWithoutUnit();
        press();
        press();
        ASSERT_TRUE (pumpUntil ([this] { return wizard().getState() == WizardState::updateRetry; }, 10000));
        expectMatchesPicture (render(), "retry");
    }

    TEST_F (Pictures, NoResponse)
    {
        simunit::Config config;
        config.faultsFor (simunit::Command::identify).neverAnswer = true;
        open (config);
        press();
        press();
        ASSERT_TRUE (pumpUntil ([this] { return findButton (wizard(), "mainButton").isVisible(); }, 20000));

        // The bar goes with the run: the screen holds still, and is compared whole.
        ASSERT_FALSE (wizard().findChildWithID ("progressBar")->isVisible());
        expectMatchesPicture (render(), "no-response");
    }

    // Both ending screens after the whole image was written: no bar, striped or full, beside them.
    TEST_F (Pictures, VerificationFailed)
    {
        simunit::Config config;
        config.flashFault = { 0x1d00a000, 0x10 };   // one bit of a byte the image writes
        // Only against a device figure is a unit refused: the embedded images have none.
        auto images = FirmwareImages::embedded();
        images.ostrel.deviceCrc = ostrelImageCrc;
        open (config);
        wizard().setImages (images);
        press();
        press();
        ASSERT_TRUE (pumpUntil ([this] { return wizard().getState() == WizardState::verificationFailed; }, 240000)) << wizard().getStatusText();
        ASSERT_FALSE (wizard().findChildWithID ("progressBar")->isVisible());
        expectMatchesPicture (render(), "verification-failed");
    }

    TEST_F (Pictures, NotStarted)
    {
        simunit::Config config;
        config.faultsFor (simunit::Command::readChecksum).unplugAfter = 1;   // the start request's write fails
        open (config);
        press();
        press();
        ASSERT_TRUE (pumpUntil ([this] { return wizard().getState() == WizardState::notStarted; }, 240000)) << wizard().getStatusText();
        ASSERT_FALSE (wizard().findChildWithID ("progressBar")->isVisible());
        expectMatchesPicture (render(), "not-started");
    }

    TEST_F (Pictures, Changelog)
    {
        openWithoutUnit();
        click (findButton (wizard(), "changelogButton"));
        auto* changelog = wizard().getChangelogWindow();
        ASSERT_NE (changelog, nullptr);
        ASSERT_TRUE (pumpUntil ([&] { return changelog->hasKeyboardFocus (true); }, 5000));
        ASSERT_TRUE (pumpUntilAtRest (*changelog));
        expectMatchesPicture (changelog->createComponentSnapshot (changelog->getLocalBounds(), true, 1.0f), "changelog");
    }

    //==============================================================================
    /** Share of the pixels in an area that are neither the white of the drawing nor the dark
        around it: the soft edge. A sharp drawing has a one-pixel edge at any scale; a small
        picture blown up has an edge as wide as the scale. */
    double softEdgeShare (const juce::Image& image, juce::Rectangle<int> area)
    {
        int soft = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto brightness = image.getPixelAt (x, y).getBrightness();

                if (brightness > 0.45f && brightness < 0.85f)
                    ++soft;
            }
        }

        return (double) soft / (double) (area.getWidth() * area.getHeight());
    }

    class HighDpi : public ::testing::TestWithParam<float>
    {
    protected:
        void SetUp() override { wizard = makeWizardWithoutUnit(); }

        juce::Image render (float scale) const { return wizard->createComponentSnapshot (wizard->getLocalBounds(), true, scale); }

        std::unique_ptr<MainContentComponent> wizard;
    };

    /** The smallest rectangle around the white of the drawing inside an area. */
    juce::Rectangle<int> whiteBounds (const juce::Image& image, juce::Rectangle<int> area)
    {
        juce::Rectangle<int> bounds;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.9f)
                    bounds = bounds.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : bounds.getUnion ({ x, y, 1, 1 });

        return bounds;
    }

    TEST_P (HighDpi, KeepsTheLayout)
    {
        const auto scale = GetParam();
        const auto normal = render (1.0f);
        const auto scaled = render (scale);
        ASSERT_EQ (scaled.getWidth(), juce::roundToInt (600 * scale));
        ASSERT_EQ (scaled.getHeight(), juce::roundToInt (400 * scale));
        EXPECT_EQ (wizard->getLocalBounds(), juce::Rectangle<int> (0, 0, 600, 400)) << "the wizard's own size does not change";

        // Logo, title and panel text cover the same places, scaled.
        const juce::Rectangle<int> areas[] = { { 40, 10, 520, 115 }, { 50, 125, 500, 25 }, { 50, 150, 500, 205 } };

        for (const auto& area : areas)
        {
            const auto there = whiteBounds (normal, area).toFloat();
            const auto here = whiteBounds (scaled, (area.toFloat() * scale).toNearestInt()).toFloat() / scale;
            ASSERT_FALSE (there.isEmpty()) << area.toString();
            EXPECT_NEAR (here.getX(), there.getX(), 1.5) << area.toString();
            EXPECT_NEAR (here.getY(), there.getY(), 1.5) << area.toString();
            EXPECT_NEAR (here.getRight(), there.getRight(), 1.5) << area.toString();
            EXPECT_NEAR (here.getBottom(), there.getBottom(), 1.5) << area.toString();
        }

        // The buttons and the panel fill their scaled places exactly.
        const auto at = [&] (int x, int y) { return scaled.getPixelAt (juce::roundToInt ((float) x * scale), juce::roundToInt ((float) y * scale)); };
        EXPECT_EQ (at (228, 361), juce::Colour (0xff333333)) << "START";
        EXPECT_EQ (at (453, 361), juce::Colour (0xff333333)) << "SHOW CHANGELOG";
        EXPECT_LT (at (60, 160).getBrightness(), normal.getPixelAt (45, 160).getBrightness()) << "the dark panel";

        // Brought back to 600 x 400, the scaled screen is the normal one, apart from how each
        // glyph's edge falls on the pixels.
        const auto back = scaled.rescaled (600, 400, juce::Graphics::highResamplingQuality);
        const auto difference = compare (back, normal, 64);
        EXPECT_LT (difference.mean, 6.0) << difference.describe();
    }

    TEST_P (HighDpi, DrawsTheLogoAndTheTextSharp)
    {
        const auto scale = GetParam();
        const auto scaled = render (scale);
        const auto blownUp = render (1.0f).rescaled (scaled.getWidth(), scaled.getHeight(), juce::Graphics::highResamplingQuality);
        const auto areaAt = [scale] (juce::Rectangle<int> area) { return (area.toFloat() * scale).toNearestInt(); };

        const auto logo = areaAt ({ 50, 20, 500, 110 });
        const auto title = areaAt ({ 50, 125, 500, 24 });
        const auto panelText = areaAt ({ 60, 160, 480, 190 });

        for (const auto& [name, area] : { std::pair { "logo", logo }, std::pair { "title", title }, std::pair { "panel text", panelText } })
        {
            const auto sharp = softEdgeShare (scaled, area);
            const auto blurred = softEdgeShare (blownUp, area);
            EXPECT_GT (sharp, 0.0) << name;
            EXPECT_LT (sharp, blurred * (0.5 + 0.5 / scale)) << name << ": drawn at the scale, not blown up from 1x ("
                                                             << sharp << " vs " << blurred << ")";
        }
    }

    INSTANTIATE_TEST_SUITE_P (Scales, HighDpi, ::testing::Values (1.5f, 2.0f),
                              [] (const auto& info) { return info.param == 2.0f ? std::string ("x2") : std::string ("x1_5"); });
}
