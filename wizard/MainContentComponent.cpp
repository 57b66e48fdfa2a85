#include "wizard/MainContentComponent.h"

#include "bootloader/FailureText.h"
#include "style/ChangelogWindow.h"
#include "style/PushButton.h"
#include "style/VarnholtLookAndFeel.h"
#include "wizard/ScreenTexts.h"
#include "wizard/TextPanel.h"

#include "BinaryData.h"

#include <utility>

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

    constexpr int margin = 50;
    constexpr int logoTop = 20;
    constexpr int titleTop = 125;
    constexpr int titleHeight = 50;
    constexpr float textHeight = 20.0f;

    constexpr int changelogWidth = 500;
    constexpr int changelogHeight = 350;

    constexpr double indeterminate = -1.0;
    constexpr double initialProgress = 0.5;

    const juce::Colour logoShadowColour { 0xff555555 };
    constexpr int logoShadowRadius = 10;

    const char* const mainButtonId = "mainButton";
    const char* const changelogButtonId = "changelogButton";
    const char* const progressBarId = "progressBar";
    const char* const textPanelId = "textPanel";

    // Tab goes from the main button to SHOW CHANGELOG and round again.
    constexpr int mainButtonFocusOrder = 1;
    constexpr int changelogButtonFocusOrder = 2;

    const char* const progressBarTitle = "Update progress";

    void announceToScreenReader (const juce::String& text)
    {
        juce::AccessibilityHandler::postAnnouncement (text, juce::AccessibilityHandler::AnnouncementPriority::medium);
    }

    /** Holds the keyboard while a main button that had it is hidden; once the keyboard has
        left, it is no stop for Tab. Nothing to see or to say. */
    class FocusHolder final : public juce::Component
    {
    public:
        FocusHolder()
        {
            setAccessible (false);
            setInterceptsMouseClicks (false, false);
        }

        void focusLost (FocusChangeType) override { setWantsKeyboardFocus (false); }
    };

    void notifyTitleChanged (juce::Component& component)
    {
        if (auto* handler = component.getAccessibilityHandler())
            handler->notifyAccessibilityEvent (juce::AccessibilityEvent::titleChanged);
    }
}

MainContentComponent::MainContentComponent()
    : announcer (announceToScreenReader)
{
    // For a screen reader, a group named by the title that holds the panel, the buttons and the bar.
    setTitle (title);
    setFocusContainerType (FocusContainerType::focusContainer);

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

    // Under the buttons and the progress bar, as a painted panel would be.
    textArea = { panelX, panelY, (float) getWidth() - panelWidthLoss, (float) getHeight() - panelHeightLoss };
    textPanel = std::make_unique<TextPanel>();
    textPanel->setComponentID (textPanelId);
    addChildComponent (*textPanel);
    textPanel->setBounds (textArea.toNearestInt());

    const auto buttonY = getHeight() - buttonBottomGap;

    mainButton = std::make_unique<PushButton>();
    mainButton->setComponentID (mainButtonId);
    mainButton->setExplicitFocusOrder (mainButtonFocusOrder);
    addAndMakeVisible (*mainButton);
    mainButton->setBounds (getWidth() / 2 - buttonWidth / 2, buttonY, buttonWidth, buttonHeight);
    mainButton->setVisible (false);
    mainButton->addListener (this);

    changelogButton = std::make_unique<PushButton> ("SHOW CHANGELOG");
    changelogButton->setComponentID (changelogButtonId);
    changelogButton->setExplicitFocusOrder (changelogButtonFocusOrder);
    addAndMakeVisible (*changelogButton);
    changelogButton->setBounds (getWidth() - changelogButtonRightGap, buttonY, changelogButtonWidth, buttonHeight);
    changelogButton->addListener (this);

    focusHolder = std::make_unique<FocusHolder>();
    addAndMakeVisible (*focusHolder);

    progress = initialProgress;
    progressBar = std::make_unique<juce::ProgressBar> (progress);
    progressBar->setComponentID (progressBarId);
    progressBar->setTitle (progressBarTitle);
    addAndMakeVisible (*progressBar);
    // Asks the look-and-feel whether the bar covers itself: then a frame of its stripes
    // repaints the bar alone, not the wizard beneath it.
    progressBar->sendLookAndFeelChange();
    progressBar->setBounds (progressBarX, getHeight() - progressBarBottomGap,
                            getWidth() - progressBarWidthLoss, progressBarHeight);
    showProgressBar (false);

    setState (WizardState::welcome);
    announcing = true;
}

MainContentComponent::~MainContentComponent()
{
    // Members go in reverse order: the connection before what it writes, the look-and-feel
    // last. Let the framework stop referring to it before it goes.
    if (auto* window = changelogWindow.getComponent())
        window->removeComponentListener (this);

    unitWatch = nullptr;
    bootLoader = nullptr;
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

//==============================================================================
void MainContentComponent::paint (juce::Graphics& g)
{
    backdrop.draw (g, getLocalBounds(), [this] (juce::Graphics& layers) { paintBackdrop (layers); });
}

void MainContentComponent::paintBackdrop (juce::Graphics& g) const
{
    g.drawImageAt (backgroundImage, 0, 0);

    juce::DropShadow (logoShadowColour, logoShadowRadius, {}).drawForPath (g, logoPath);
    g.setColour (juce::Colours::white);
    g.fillPath (logoPath);

    g.setFont (textHeight);
    g.drawText (title, juce::Rectangle<int> (margin, titleTop, getWidth() - 2 * margin, titleHeight),
                juce::Justification::centredTop, true);

    // The dark panel and its text are textPanel, a child.
}

void MainContentComponent::resized() {}

std::unique_ptr<juce::AccessibilityHandler> MainContentComponent::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::group);
}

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
        case WizardState::verificationFailed: setState (WizardState::updating); break;

        case WizardState::upToDate:
        case WizardState::notStarted:
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
            break;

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

void MainContentComponent::handleRunEvent (const RunEvent& event)
{
    using Kind = RunEvent::Kind;

    switch (event.kind)
    {
        case Kind::status: showStatusLine (event.line); break;
        case Kind::progress: setProgress (event.share); break;
        case Kind::stalled: connectionStalled(); break;
        case Kind::resumed: connectionResumed(); break;
        case Kind::connectionFailed: connectionFailed (event.failure); break;
        case Kind::finished: updateFinished (event.check); break;
        case Kind::verificationFailed: verificationFailed(); break;
        case Kind::startNotWritten: startNotWritten (event.check); break;

        // An image that cannot be sent, refused before the erase: the unit is as it was, and
        // RETRY would meet the same image.
        case Kind::imageRefused: imageRefused (event.line); break;

        case Kind::identified:
        case Kind::stopped:
        case Kind::modelAnswered:
        case Kind::requestWritten:
        case Kind::answerReceived:
        case Kind::timedOut:
        case Kind::barrierSent:
        case Kind::checksumCompared:
        case Kind::note:
            break;
    }
}

void MainContentComponent::connectionFailed (const ConnectionFailure& failure)
{
    if (state != WizardState::updating)
        return;

    const auto search = bootLoader != nullptr ? bootLoader->getUnitSearch() : UnitSearch::searching;
    keepRecordOfTheRun();
    setState (WizardState::updateRetry);
    showText (getScreenText (state) + "\n" + describeFailure (failure) + recordLine());

    // A unit listed now arrived after the worker found none; any other unit was there and
    // would fail the same way again, so only one that is plugged in anew counts. The watch
    // looks once the worker has left hidapi (a slow open past the deadline, a unit refused
    // and still being closed).
    const auto foundNone = failure.reason == ConnectionFailure::Reason::noUnit && search == UnitSearch::noUnit;
    watchForUnit (foundNone ? UnitWatch::Counts::unitsThere : UnitWatch::Counts::arrivalsOnly);
}

void MainContentComponent::imageRefused (const juce::String& line)
{
    if (state != WizardState::updating)
        return;

    keepRecordOfTheRun();
    setState (WizardState::updateRetry);
    showText (line + recordLine());
}

void MainContentComponent::updateFinished (UpdateCheck check)
{
    if (state != WizardState::updating)
        return;

    updateCheck = check;
    endConnection();
    setState (WizardState::upToDate);
}

void MainContentComponent::verificationFailed()
{
    if (state != WizardState::updating)
        return;

    // The connection stays until RETRY, as after a failed connection; the unit keeps its
    // wrong flash in update mode, where it is safe.
    keepRecordOfTheRun();
    setState (WizardState::verificationFailed);
}

void MainContentComponent::startNotWritten (UpdateCheck check)
{
    if (state != WizardState::updating)
        return;

    // CLOSE, not RETRY: plugged in again, the unit starts its firmware and leaves update mode.
    updateCheck = check;
    keepRecordOfTheRun();
    endConnection();
    setState (WizardState::notStarted);
}

void MainContentComponent::connectionStalled()
{
    if (state != WizardState::updating || stalled)
        return;

    stalled = true;
    keepRecordOfTheRun();
    showText (statusText + recordLine());
    showMainButton ("RETRY");
}

void MainContentComponent::connectionResumed()
{
    if (state != WizardState::updating || ! stalled)
        return;

    stalled = false;
    hideMainButton();

    // The run goes on: the stall's line (and the record's under it) gives way to the run's own,
    // unless the run has said something new since.
    if (statusText.startsWith (BootLoader::noResponseLine))
        showText (runLine);
}

//==============================================================================
void MainContentComponent::setState (WizardState newState)
{
    if (newState == state)
        return;

    unitWatch = nullptr;
    mainButton->setTopLeftPosition (getWidth() / 2 - buttonWidth / 2, mainButton->getY());
    textPanel->setVisible (newState != WizardState::blank);

    const auto showScreenButton = [this] (const char* caption) {
        showProgressBar (false);
        showMainButton (caption);
    };

    switch (newState)
    {
        case WizardState::blank:
            hideMainButton();
            showProgressBar (false);
            break;

        case WizardState::welcome: showScreenButton ("START"); break;
        case WizardState::upToDate: showScreenButton ("CLOSE"); break;
        case WizardState::enterUpdateMode: showScreenButton ("NEXT"); break;
        case WizardState::updateRetry: showScreenButton ("RETRY"); break;

        // The bar stays where the run left it: the whole image was written.
        case WizardState::verificationFailed: showMainButton ("RETRY"); break;
        case WizardState::notStarted: showMainButton ("CLOSE"); break;

        case WizardState::updating:
            startConnection();
            break;
    }

    state = newState;
    updateTexts();

    if (state == WizardState::enterUpdateMode)
        watchForUnit (UnitWatch::Counts::unitsThere);
}

void MainContentComponent::watchForUnit (UnitWatch::Counts counts)
{
    // The same move as NEXT or RETRY, so a screen reader hears the same; the watch goes with
    // the screen, inside its own call.
    // hidapi is not made for two callers at once: a kept connection's worker goes first.
    // The run opens the unit that settled, not whichever is listed first.
    unitWatch = std::make_unique<UnitWatch> (
        counts,
        [this] (const std::string& path) {
            arrivedUnitPath = path;
            setState (WizardState::updating);
        },
        connectionSettings.clock.ticksItself, [] { return UnitList::look(); },
        [this] { return bootLoader == nullptr || bootLoader->hasLeftHidapi(); });
}

void MainContentComponent::updateTexts()
{
    const auto failed = state == WizardState::verificationFailed || state == WizardState::notStarted;
    showText (getScreenText (state, updateCheck) + (failed ? recordLine() : juce::String()));
}

void MainContentComponent::keepRecordOfTheRun()
{
    recordOfTheRun = bootLoader != nullptr ? bootLoader->getRecordFile() : juce::File();
}

juce::String MainContentComponent::recordLine() const
{
    const auto line = describeRecord (recordOfTheRun);
    return line.isEmpty() ? line : "\n\n" + line;
}

void MainContentComponent::showStatusLine (const juce::String& line)
{
    if (line != BootLoader::noResponseLine)
        runLine = line;

    showText (line);
}

void MainContentComponent::showText (const juce::String& newText)
{
    // Spoken without moving the focus; the same text twice in a row is said once, and a text
    // that keeps the one shown and adds lines under it (an ending's advice under its status
    // line) by the lines it adds.
    const auto addsLines = statusText.isNotEmpty() && newText.startsWith (statusText + "\n");
    const auto spoken = newText == statusText ? juce::String()
                        : addsLines           ? newText.substring (statusText.length()).trim()
                                              : newText;
    statusText = newText;
    textPanel->setText (statusText);
    repaint();

    if (announcing && spoken.isNotEmpty() && announcer != nullptr)
        announcer (spoken);
}

void MainContentComponent::setAnnouncer (Announcer newAnnouncer)
{
    announcer = std::move (newAnnouncer);
}

//==============================================================================
void MainContentComponent::showMainButton (const juce::String& caption)
{
    const auto captionChanged = mainButton->getButtonText() != caption;
    mainButton->setButtonText (caption);
    mainButton->setVisible (true);

    // The button keeps the focus from one screen to the next: tell a screen reader its new name.
    if (captionChanged)
        notifyTitleChanged (*mainButton);

    giveMainButtonTheFocus();
}

void MainContentComponent::hideMainButton()
{
    // A focused button that hides hands the keyboard to the framework's next choice, SHOW
    // CHANGELOG, where a Return meant for the button (pressed a moment after the run started
    // by itself) would open the changelog over the progress. The holder keeps it instead,
    // until the next main button shows and takes it, or Tab moves it on.
    if (mainButton->hasKeyboardFocus (false))
    {
        focusHolder->setWantsKeyboardFocus (true);
        focusHolder->grabKeyboardFocus();
    }

    mainButton->setVisible (false);
}

void MainContentComponent::giveMainButtonTheFocus()
{
    if (mainButton->hasKeyboardFocus (false))
        return;

    // Never taken from another window (the changelog, another application): the button
    // takes the focus when it comes back to the wizard's window instead.
    if (isShowing() && getTopLevelComponent()->hasKeyboardFocus (true))
        mainButton->grabKeyboardFocus();

    mainButtonWantsFocus = ! mainButton->hasKeyboardFocus (false);
}

void MainContentComponent::focusOfChildComponentChanged (FocusChangeType cause)
{
    if (mainButton->hasKeyboardFocus (false))
        mainButtonWantsFocus = false;

    // A click into the wizard chooses for itself where the keyboard goes.
    if (cause == focusChangedByMouseClick && hasKeyboardFocus (true))
        focusOnReturn = nullptr;

    auto* wanted = componentWantingFocus();

    if (wanted == nullptr || ! hasKeyboardFocus (true))
        return;

    if (wanted->hasKeyboardFocus (false))
    {
        focusOnReturn = nullptr;
        return;
    }

    // The focus has just come back into the wizard, where the framework may have put it on
    // its first button rather than where it was (that depends on the order of the window
    // system's focus events): move it once it has settled.
    juce::Component::SafePointer<MainContentComponent> self (this);
    juce::MessageManager::callAsync ([self] {
        if (self == nullptr || ! self->hasKeyboardFocus (true))
            return;

        auto* target = self->componentWantingFocus();

        if (target != nullptr && target->isShowing())
            target->grabKeyboardFocus();

        if (target != nullptr && target->hasKeyboardFocus (false))
        {
            self->mainButtonWantsFocus = false;
            self->focusOnReturn = nullptr;
        }
    });
}

juce::Component* MainContentComponent::componentWantingFocus() const
{
    // A main button that appeared while the keyboard was away comes before the one that had it.
    return mainButtonWantsFocus ? mainButton.get() : focusOnReturn.getComponent();
}

void MainContentComponent::componentBeingDeleted (juce::Component&)
{
    // The changelog window closes: the keyboard goes back to the wizard, where it was.
    juce::Component::SafePointer<MainContentComponent> self (this);
    juce::MessageManager::callAsync ([self] {
        if (self == nullptr || ! self->isShowing())
            return;

        // Only the window system's activation: the framework then gives the keyboard back to
        // the component that had it, and from there to a main button that appeared meanwhile.
        if (auto* peer = self->getPeer())
            peer->toFront (true);

        self->focusWatch.watch();
    });
}

void MainContentComponent::startConnection()
{
    // The link's state and hidapi's are library-wide: the old connection must be gone
    // (worker stopped, unit closed, hidapi released) before the next one exists.
    endConnection();

    progress = indeterminate;
    runLine.clear();
    hideMainButton();
    showProgressBar (true);
    stalled = false;
    updateCheck = UpdateCheck::verified;

    // NEXT and RETRY take the first unit listed; the watch names the one that arrived.
    auto settings = connectionSettings;
    settings.unitPath = std::exchange (arrivedUnitPath, {});
    bootLoader = std::make_unique<BootLoader> (this, std::move (settings));
}

void MainContentComponent::showProgressBar (bool shown)
{
    progressBar->setVisible (shown);
    textPanel->setCoveredArea (shown ? progressBar->getBounds() - textPanel->getPosition() : juce::Rectangle<int>());
}

void MainContentComponent::endConnection()
{
    bootLoader = nullptr;
}

void MainContentComponent::setConnectionClock (BootLoaderClock clock)
{
    connectionSettings.clock = std::move (clock);
}

void MainContentComponent::setUnitLockPrefix (std::string prefix)
{
    connectionSettings.lockPrefix = std::move (prefix);
}

void MainContentComponent::setRecordPlace (RecordPlace place)
{
    connectionSettings.record = std::move (place);
}

void MainContentComponent::setImages (FirmwareImages images)
{
    connectionSettings.images = images;
}

void MainContentComponent::setProgress (double share) noexcept
{
    progress = share;
}

ChangelogWindow* MainContentComponent::getChangelogWindow() const noexcept
{
    return changelogWindow.getComponent();
}

void MainContentComponent::openChangelog()
{
    if (changelogWindow != nullptr)
        return;

    // The keyboard goes back where it was when the window closes.
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent(); isParentOf (focused))
        focusOnReturn = focused;

    // The window deletes itself when closed; we only watch it.
    changelogWindow = new ChangelogWindow();
    changelogWindow->addComponentListener (this);
    changelogWindow->centreAroundComponent (this, changelogWidth, changelogHeight);
    changelogWindow->setVisible (true);
}
