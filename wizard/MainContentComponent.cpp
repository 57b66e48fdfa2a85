#include "wizard/MainContentComponent.h"

#include "bootloader/FailureText.h"
#include "bootloader/UnitMonitor.h"
#include "style/ChangelogWindow.h"
#include "style/PushButton.h"
#include "style/VarnholtLookAndFeel.h"
#include "wizard/RunProgressBar.h"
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

    /** The lines of now between those it shares with before at its start and at its end; all
        of now if that leaves nothing but now differs. */
    juce::String changedLines (const juce::String& before, const juce::String& now)
    {
        if (before == now)
            return {};

        const auto old = juce::StringArray::fromLines (before);
        const auto lines = juce::StringArray::fromLines (now);
        int first = 0, end = lines.size();

        // A blank line shared says nothing of the text around it.
        while (first < end && first < old.size() && lines[first].isNotEmpty() && lines[first] == old[first])
            ++first;

        for (auto fromOldEnd = old.size() - 1; end > first && fromOldEnd >= first && lines[end - 1].isNotEmpty() && lines[end - 1] == old[fromOldEnd]; --fromOldEnd)
            --end;

        if (first == 0 && end == lines.size())
            return now;

        juce::StringArray changed;

        for (auto i = first; i < end; ++i)
            changed.add (lines[i]);

        const auto said = changed.joinIntoString ("\n").trim();
        return said.isEmpty() ? now : said;
    }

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
    progressBar = std::make_unique<RunProgressBar> (progress);
    progressBar->setComponentID (progressBarId);
    progressBar->setTitle (progressBarTitle);
    addAndMakeVisible (*progressBar);
    // Asks the look-and-feel whether the bar covers itself: then a frame of its stripes
    // repaints the bar alone, not the wizard beneath it.
    progressBar->sendLookAndFeelChange();
    progressBar->setBounds (progressBarX, getHeight() - progressBarBottomGap,
                            getWidth() - progressBarWidthLoss, progressBarHeight);
    showProgressBar (false);

    apply (flow.handle (WizardFlow::Event::of (WizardFlow::Event::Kind::opened)));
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

    apply (flow.handle (WizardFlow::Event::of (WizardFlow::Event::Kind::mainButton)));
}

void MainContentComponent::handleRunEvent (const RunEvent& event)
{
    // Besides the event, the flow hears what only the connection knows: how its search ended,
    // and, for a screen that may name it, where its record is.
    const auto namesRecord = event.isEnding() || event.kind == RunEvent::Kind::stalled;
    const auto search = bootLoader != nullptr ? bootLoader->getUnitSearch() : UnitSearch::searching;
    const auto record = bootLoader != nullptr && namesRecord ? bootLoader->getRecordFile() : juce::File();

    if (event.kind == RunEvent::Kind::identified)
        showChangelogOf (event);

    apply (flow.handle (WizardFlow::Event::fromRun (event, search, record)));
}

void MainContentComponent::showChangelogOf (const RunEvent& identified)
{
    const juce::String model = UpdateProtocol::modelName (identified.model, identified.variant);
    unitModel = ChangelogModel::none;

    if (model == "Ostrel")
        unitModel = ChangelogModel::ostrel;
    else if (model == "Tarvik")
        unitModel = ChangelogModel::tarvik;

    // An open window turns to the unit's changelog as the unit says which it is.
    if (auto* window = changelogWindow.getComponent(); window != nullptr && unitModel != ChangelogModel::none)
        window->showModelFirst (unitModel);
}

void MainContentComponent::apply (const WizardFlow::Step& step)
{
    if (step.stopWatch)
        unitWatch = nullptr;

    if (step.endConnection)
        endConnection();

    // Before the bar shows, so that its first frame is this value.
    if (step.progress.has_value())
        progress = *step.progress;

    if (step.screen.has_value())
        showScreen (*step.screen);

    if (step.startConnection)
        startConnection (step.unitPath);

    if (step.text.has_value())
        showText (*step.text);

    if (step.watch.has_value())
        startWatch (*step.watch);

    if (step.quit)
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

//==============================================================================
void MainContentComponent::showScreen (WizardState screen)
{
    mainButton->setTopLeftPosition (getWidth() / 2 - buttonWidth / 2, mainButton->getY());
    textPanel->setVisible (screen != WizardState::blank);

    const auto showScreenButton = [this] (const char* caption) {
        showProgressBar (false);
        showMainButton (caption);
    };

    switch (screen)
    {
        case WizardState::blank:
            hideMainButton();
            showProgressBar (false);
            break;

        // The bar shows only while the run goes: left on a screen that waits for the user it
        // would read as work going on (striped, as it is for the check) or as a success (full).
        case WizardState::welcome: showScreenButton ("START"); break;
        case WizardState::upToDate: showScreenButton ("CLOSE"); break;
        case WizardState::enterUpdateMode: showScreenButton ("NEXT"); break;
        case WizardState::updateRetry: showScreenButton ("RETRY"); break;
        case WizardState::verificationFailed: showScreenButton ("RETRY"); break;
        case WizardState::notStarted: showScreenButton ("CLOSE"); break;
        case WizardState::stalled: showScreenButton ("RETRY"); break;

        case WizardState::updating:
            hideMainButton();
            showProgressBar (true);
            break;
    }
}

void MainContentComponent::startWatch (UnitWatch::Counts counts)
{
    // hidapi is not made for two callers at once: a kept connection's worker goes first, and
    // so does one let go while still inside a call.
    // The run opens the unit that settled, not whichever is listed first.
    unitWatch = std::make_unique<UnitWatch> (
        counts,
        [this] (const std::string& path) { apply (flow.handle (WizardFlow::Event::arrival (path))); },
        connectionSettings.clock.ticksItself, [] { return UnitList::look(); },
        [this] { return (bootLoader == nullptr || bootLoader->hasLeftHidapi()) && hidapiTurn->isFree(); }, UnitMonitor::open());
}

void MainContentComponent::showText (const juce::String& newText)
{
    // Spoken without moving the focus, by the lines that changed: the same text twice is said
    // once, an ending's advice under its status line by the advice, and a new status line
    // over the same version and caution by the status line alone.
    const auto spoken = changedLines (statusText, newText);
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

void MainContentComponent::startConnection (const std::string& unitPath)
{
    // The link's state and hidapi's are library-wide: the old connection goes at once, and
    // the new one's worker waits for the old one to close the unit and leave hidapi.
    endConnection();

    auto settings = connectionSettings;
    settings.hidapiTurn = hidapiTurn;
    settings.unitPath = unitPath;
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
    changelogWindow = new ChangelogWindow (unitModel);
    changelogWindow->addComponentListener (this);
    changelogWindow->centreAroundComponent (this, changelogWidth, changelogHeight);
    changelogWindow->setVisible (true);
}
