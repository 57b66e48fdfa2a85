#include "app/FirmwareUpdaterApplication.h"

#include "style/NativeWindowName.h"
#include "wizard/MainContentComponent.h"

namespace
{
    // The framework's light grey; the wizard covers it completely.
    const juce::Colour windowBackground { 0xffd3d3d3 };
}

FirmwareUpdaterApplication::~FirmwareUpdaterApplication() = default;

const juce::String FirmwareUpdaterApplication::getApplicationName() { return "Quelbrin"; }
const juce::String FirmwareUpdaterApplication::getApplicationVersion() { return QUELBRIN_VERSION_STRING; }
bool FirmwareUpdaterApplication::moreThanOneInstanceAllowed() { return true; }

void FirmwareUpdaterApplication::initialise (const juce::String&)
{
    mainWindow = std::make_unique<MainWindow> (getApplicationName());
    quitSignals = std::make_unique<QuitSignals> ([this] { systemRequestedQuit(); });
}

void FirmwareUpdaterApplication::shutdown()
{
    // Signals are ignored from here: the run's end must not be cut short by a second one.
    quitSignals = nullptr;

    std::shared_ptr<HidapiTurn> turn;

    if (auto* wizard = dynamic_cast<MainContentComponent*> (mainWindow->getContentComponent()))
        turn = wizard->getHidapiTurn();

    mainWindow = nullptr;

    // The window has gone at once; a worker still inside hidapi gets a bounded time to close
    // the unit and its record. One the kernel holds longer is left to the process's end.
    if (turn != nullptr)
        turn->waitForWorkers (HidapiTurn::quitWaitMs);
}

void FirmwareUpdaterApplication::anotherInstanceStarted (const juce::String&) {}

void FirmwareUpdaterApplication::systemRequestedQuit()
{
    quit();
}

//==============================================================================
FirmwareUpdaterApplication::MainWindow::MainWindow (const juce::String& name)
    : DocumentWindow (name, windowBackground, DocumentWindow::allButtons, false)
{
    setUsingNativeTitleBar (true);

    // The window passes the keyboard on to the wizard's first button whenever it is activated.
    setWantsKeyboardFocus (false);
    setContentOwned (new MainContentComponent(), true);
    centreWithSize (getWidth(), getHeight());

    // On the desktop only at its final size. Put there at the framework's smallest size
    // (128 x 128) and resized before it shows, the window could be left at that size by
    // the window manager's late answer to the first size, the wizard cut to its corner.
    addToDesktop();
    setVisible (true);
}

FirmwareUpdaterApplication::MainWindow::~MainWindow() = default;

void FirmwareUpdaterApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

void FirmwareUpdaterApplication::MainWindow::parentHierarchyChanged()
{
    DocumentWindow::parentHierarchyChanged();
    setNativeWindowName (*this);
}
