#include "wizard/MainContentComponent.h"

#include "style/ChangelogWindow.h"
#include "style/VarnholtLookAndFeel.h"
#include "wizard/ScreenTexts.h"

#include "BinaryData.h"

namespace
{
    constexpr int buttonWidth = 150;
    constexpr int buttonHeight = 30;
    constexpr int buttonBottomGap = 42;
    constexpr int changelogButtonWidth = 125;
    constexpr int changelogButtonRightGap = 150;

    constexpr int progressBarX = 60;
    constexpr int progressBarBottomGap = 120;
    constexpr int progressBarWidthLoss = 125;
    constexpr int progressBarHeight = 25;

    constexpr float panelX = 50.0f;
    constexpr float panelY = 150.0f;
    constexpr float panelWidthLoss = 100.0f;
    constexpr float panelHeightLoss = 175.0f;
    constexpr float panelCornerSize = 10.0f;
    constexpr int panelTextBottomGap = 20;
    constexpr int panelMaxLines = 10;

    constexpr int margin = 50;
    constexpr int logoTop = 20;
    constexpr int titleTop = 125;
    constexpr int titleHeight = 50;
    constexpr float textHeight = 20.0f;
    constexpr float panelTextStep = 0.5f;
    constexpr float panelTextMinHeight = 12.0f;

    constexpr int changelogWidth = 500;
    constexpr int changelogHeight = 350;

    constexpr double indeterminate = -1.0;
    constexpr double initialProgress = 0.5;

    const juce::Colour logoShadowColour { 0xff555555 };
    constexpr int logoShadowRadius = 10;
    const juce::Colour panelColour { 0x99000000 };

    const char* const mainButtonId = "mainButton";
    const char* const changelogButtonId = "changelogButton";
    const char* const progressBarId = "progressBar";
}

MainContentComponent::MainContentComponent()
{
    backgroundImage = juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
    setSize (backgroundImage.getWidth(), backgroundImage.getHeight());

    lookAndFeel = std::make_unique<VarnholtLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

    logoPath.loadPathFromData (BinaryData::logo_path, (size_t) BinaryData::logo_pathSize);
    const auto logoBounds = logoPath.getBounds();

    if (! logoBounds.isEmpty())
    {
        const auto boxWidth = (float) (getWidth() - 2 * margin);
        logoPath.applyTransform (logoPath.getTransformToScaleToFit ((float) margin, (float) logoTop, boxWidth,
                                                                    boxWidth * logoBounds.getHeight() / logoBounds.getWidth(),
                                                                    true, juce::Justification::centred));
    }

    const auto buttonY = getHeight() - buttonBottomGap;

    mainButton = std::make_unique<juce::TextButton>();
    mainButton->setComponentID (mainButtonId);
    addAndMakeVisible (*mainButton);
    mainButton->setBounds (getWidth() / 2 - buttonWidth / 2, buttonY, buttonWidth, buttonHeight);
    mainButton->setVisible (false);
    mainButton->addListener (this);

    changelogButton = std::make_unique<juce::TextButton> ("SHOW CHANGELOG");
    changelogButton->setComponentID (changelogButtonId);
    addAndMakeVisible (*changelogButton);
    changelogButton->setBounds (getWidth() - changelogButtonRightGap, buttonY, changelogButtonWidth, buttonHeight);
    changelogButton->addListener (this);

    progress.store (initialProgress, std::memory_order_relaxed);
    progressRelay = std::make_unique<ProgressRelay> (progress, displayedProgress);
    progressBar = std::make_unique<juce::ProgressBar> (displayedProgress);
    progressBar->setComponentID (progressBarId);
    addAndMakeVisible (*progressBar);
    progressBar->setBounds (progressBarX, getHeight() - progressBarBottomGap,
                            getWidth() - progressBarWidthLoss, progressBarHeight);
    progressBar->setVisible (false);

    textArea = { panelX, panelY, (float) getWidth() - panelWidthLoss, (float) getHeight() - panelHeightLoss };

    setState (WizardState::welcome);
}

MainContentComponent::~MainContentComponent()
{
    // Members go in reverse order: the connection before what it writes, the look-and-feel
    // last. Let the framework stop referring to it before it goes.
    bootLoader = nullptr;
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

//==============================================================================
void MainContentComponent::paint (juce::Graphics& g)
{
    g.drawImageAt (backgroundImage, 0, 0);

    juce::DropShadow (logoShadowColour, logoShadowRadius, {}).drawForPath (g, logoPath);
    g.setColour (juce::Colours::white);
    g.fillPath (logoPath);

    g.setFont (textHeight);
    g.drawText (title, juce::Rectangle<int> (margin, titleTop, getWidth() - 2 * margin, titleHeight),
                juce::Justification::centredTop, true);

    if (state != WizardState::blank)
    {
        g.setColour (panelColour);
        g.fillRoundedRectangle (textArea, panelCornerSize);
    }

    g.setColour (juce::Colours::white);
    drawPanelText (g);
}

void MainContentComponent::drawPanelText (juce::Graphics& g) const
{
    const juce::Rectangle<int> area ((int) textArea.getX(), (int) textArea.getY(),
                                     (int) textArea.getWidth(), (int) textArea.getHeight() - panelTextBottomGap);

    // Lines that wrap can make a screen's text taller than the panel, and the framework's
    // fitting does not shrink text with line breaks: step the size down until it fits.
    for (auto height = textHeight;; height -= panelTextStep)
    {
        juce::GlyphArrangement text;
        text.addFittedText (juce::Font (height), statusText,
                            (float) area.getX(), (float) area.getY(), (float) area.getWidth(), (float) area.getHeight(),
                            juce::Justification::centred, panelMaxLines, 0.0f);

        if (height <= panelTextMinHeight || text.getBoundingBox (0, -1, true).getHeight() <= (float) area.getHeight())
        {
            text.draw (g);
            return;
        }
    }
}

void MainContentComponent::resized() {}

//==============================================================================
void MainContentComponent::buttonClicked (juce::Button* button)
{
    if (button == changelogButton.get())
    {
        openChangelog();
        return;
    }

    switch (state)
    {
        case WizardState::welcome: setState (WizardState::enterUpdateMode); break;
        case WizardState::enterUpdateMode: setState (WizardState::updating); break;
        case WizardState::updateRetry: setState (WizardState::updating); break;
        case WizardState::upToDate: juce::JUCEApplication::getInstance()->systemRequestedQuit(); break;

        case WizardState::updating:
            // Only offered once the connection has given up waiting for the unit.
            if (stalled)
            {
                startConnection();
                updateTexts();
            }
            break;

        case WizardState::blank:
            break;
    }
}

void MainContentComponent::connectionFailed()
{
    if (state == WizardState::updating)
        setState (WizardState::updateRetry);
}

void MainContentComponent::updateFinished()
{
    if (state != WizardState::updating)
        return;

    bootLoader = nullptr;
    setState (WizardState::upToDate);
}

void MainContentComponent::connectionStalled()
{
    if (state != WizardState::updating || stalled)
        return;

    stalled = true;
    mainButton->setButtonText ("RETRY");
    mainButton->setVisible (true);
}

void MainContentComponent::connectionResumed()
{
    if (state != WizardState::updating || ! stalled)
        return;

    stalled = false;
    mainButton->setVisible (false);
}

//==============================================================================
void MainContentComponent::setState (WizardState newState)
{
    if (newState == state)
        return;

    mainButton->setTopLeftPosition (getWidth() / 2 - buttonWidth / 2, mainButton->getY());

    const auto showMainButton = [this] (const char* caption) {
        mainButton->setButtonText (caption);
        mainButton->setVisible (true);
        progressBar->setVisible (false);
    };

    switch (newState)
    {
        case WizardState::blank:
            mainButton->setVisible (false);
            progressBar->setVisible (false);
            break;

        case WizardState::welcome: showMainButton ("START"); break;
        case WizardState::upToDate: showMainButton ("CLOSE"); break;
        case WizardState::enterUpdateMode: showMainButton ("NEXT"); break;
        case WizardState::updateRetry: showMainButton ("RETRY"); break;

        case WizardState::updating:
            startConnection();
            break;
    }

    state = newState;
    updateTexts();
}

void MainContentComponent::updateTexts()
{
    statusText = getScreenText (state);
    repaint();
}

void MainContentComponent::startConnection()
{
    progress.store (indeterminate, std::memory_order_relaxed);
    progressRelay->refresh();
    mainButton->setVisible (false);
    progressBar->setVisible (true);
    stalled = false;

    // The link's state and hidapi's are library-wide: the old connection must be gone
    // (worker stopped, unit closed, hidapi released) before the next one exists.
    bootLoader = nullptr;
    bootLoader = std::make_unique<BootLoader> (this, FirmwareImages::embedded(), connectionClock);
}

void MainContentComponent::setConnectionClock (BootLoaderClock clock)
{
    connectionClock = std::move (clock);
}

void MainContentComponent::showStatusLine (const juce::String& line)
{
    statusText = line;
    repaint();
}

void MainContentComponent::setProgress (double share) noexcept
{
    progress.store (share, std::memory_order_relaxed);
}

ChangelogWindow* MainContentComponent::getChangelogWindow() const noexcept
{
    return changelogWindow.getComponent();
}

void MainContentComponent::openChangelog()
{
    if (changelogWindow != nullptr)
        return;

    // The window deletes itself when closed; we only watch it.
    changelogWindow = new ChangelogWindow();
    changelogWindow->centreAroundComponent (this, changelogWidth, changelogHeight);
    changelogWindow->setVisible (true);
}
