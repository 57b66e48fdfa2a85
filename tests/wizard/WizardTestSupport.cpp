#include "WizardTestSupport.h"

#include "wizard/ScreenTexts.h"

#include "simulator/SimulatedUnit.h"
#include "tests/support/LeftWorkers.h"
#include "tests/support/OtherCopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

std::unique_ptr<MainContentComponent> makeWizardWithoutUnit()
{
    simunit::Config config;
    config.unitPresent = false;
    simunit::configure (config);
    auto wizard = makeWizard();
    wizard->setConnectionClock (stillClock());
    return wizard;
}

std::unique_ptr<MainContentComponent> makeWizard()
{
    auto wizard = std::make_unique<MainContentComponent>();
    LeftWorkers::watch (wizard->getHidapiTurn());
    wizard->setUnitLockPrefix (privateUnitLockName());
    wizard->setRecordPlace (testRecordPlace());
    return wizard;
}

RecordPlace testRecordPlace()
{
    // Beside the test, never among the user's own records, which a run would rotate.
    RecordPlace place;
    place.folder = juce::File::getCurrentWorkingDirectory().getChildFile ("run-records");
    return place;
}

bool saysNoResponse (const juce::String& panelText)
{
    const auto record = recordNamedBy (panelText);
    const auto screen = noResponseLine + ("\n\n" + getScreenText (WizardState::stalled));
    return panelText == (record == juce::File() ? screen : screen + "\n\n" + describeRecord (record));
}

juce::File recordNamedBy (const juce::String& screenText)
{
    // The heading, and the path on the last line.
    const juce::String heading ("The record of this run:\n");

    if (! screenText.contains (heading))
        return {};

    const auto path = screenText.fromLastOccurrenceOf (heading, false, false);
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    return path.startsWith ("~/") ? home.getChildFile (path.substring (2)) : juce::File (path);
}

RunEvent endingOf (RunEvent::Kind kind, UpdateCheck check)
{
    auto event = RunEvent::of (kind);
    event.check = check;
    return event;
}

RunEvent progressOf (double share)
{
    auto event = RunEvent::of (RunEvent::Kind::progress);
    event.share = share;
    return event;
}

BootLoaderClock stillClock()
{
    return { [] { return 0u; }, false };
}

juce::Button& findButton (MainContentComponent& wizard, const char* id)
{
    auto* button = dynamic_cast<juce::Button*> (wizard.findChildWithID (id));

    if (button == nullptr)
    {
        ADD_FAILURE() << "no button " << id;
        std::abort();
    }

    return *button;
}

void click (juce::Button& button)
{
    struct Landing final : juce::Button::Listener
    {
        void buttonClicked (juce::Button*) override { landed = true; }
        bool landed = false;
    };

    // Registered after the wizard, so it hears the click once the wizard has acted on it.
    Landing landing;
    button.addListener (&landing);
    button.triggerClick();
    const auto landed = pumpUntil ([&] { return landing.landed; }, 5000);
    button.removeListener (&landing);
    EXPECT_TRUE (landed) << "the click never arrived";
}

namespace
{
    bool anyButtonDown (juce::Component& component)
    {
        for (auto* child : component.getChildren())
        {
            auto* button = dynamic_cast<juce::Button*> (child);

            if ((button != nullptr && button->isDown()) || anyButtonDown (*child))
                return true;
        }

        return false;
    }
}

bool pumpUntilAtRest (juce::Component& component, int timeoutMs)
{
    // Messages are delivered in the order they were posted: once this one is, so are the rest.
    auto delivered = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([delivered] { *delivered = true; });
    juce::Component::SafePointer<juce::Component> watched (&component);

    return pumpUntil ([&] {
        if (! *delivered)
            return false;

        // A key may close the window it went to.
        if (watched == nullptr)
            return true;

        watched->createComponentSnapshot (watched->getLocalBounds(), true, 1.0f);
        return ! anyButtonDown (*watched);
    },
                      timeoutMs);
}

bool pumpUntilTheWorkerReadsAgain (int timeoutMs)
{
    // A read under way at the call may have missed what came last; the next cannot, and the
    // one after that begins once the worker has acted on it.
    const auto readsBefore = simunit::summary().readsBegun;
    return pumpUntil ([readsBefore] { return simunit::summary().readsBegun >= readsBefore + 2; }, timeoutMs);
}

bool barShowsShare (MainContentComponent& wizard, double share)
{
    const juce::Colour foreground { 0xff808080 }, background { 0xff555555 };
    auto* bar = wizard.findChildWithID ("progressBar");

    if (bar == nullptr || ! bar->isVisible())
        return false;

    const auto image = bar->createComponentSnapshot (bar->getLocalBounds());
    const auto inner = image.getWidth() - 2;
    const auto filled = juce::roundToInt (share * inner);

    // One column either side of the fill's end may be blended.
    for (int x = 1; x <= inner; ++x)
    {
        const auto pixel = image.getPixelAt (x, 1);

        if ((x < filled && pixel != foreground) || (x > filled + 1 && pixel != background))
            return false;
    }

    return true;
}

bool barPaintsStripes (MainContentComponent& wizard)
{
    const juce::Colour foreground { 0xff808080 };
    auto* bar = wizard.findChildWithID ("progressBar");

    if (bar == nullptr || ! bar->isVisible())
        return false;

    // Along the top inner row a share changes colour once at most; stripes every stripe width.
    const auto image = bar->createComponentSnapshot (bar->getLocalBounds());
    constexpr int stripedChanges = 4;
    int changes = 0;

    for (int x = 2; x < image.getWidth() - 1; ++x)
        if ((image.getPixelAt (x, 1) == foreground) != (image.getPixelAt (x - 1, 1) == foreground))
            ++changes;

    return changes >= stripedChanges;
}

bool haveDisplay()
{
    // Without DISPLAY the framework would pick ":0.0".
    return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty();
}

WizardWindow::WizardWindow (std::unique_ptr<MainContentComponent> wizard)
    : juce::DocumentWindow ("Quelbrin", juce::Colours::lightgrey, juce::DocumentWindow::allButtons, false)
{
    setUsingNativeTitleBar (true);
    setWantsKeyboardFocus (false);
    setContentOwned (wizard.release(), true);
    centreWithSize (getWidth(), getHeight());

    // On the desktop only at its final size: a window put there first at the framework's
    // default size can be sized back to that by a late answer of the window manager.
    addToDesktop();
    setVisible (true);
    toFront (true);
}

WizardWindow::~WizardWindow() = default;

MainContentComponent& WizardWindow::wizard() const
{
    return *dynamic_cast<MainContentComponent*> (getContentComponent());
}

bool WizardWindow::waitForFocus (int timeoutMs)
{
    // The framework gives a component the focus only while its window has the window system's.
    const auto focused = [this] { return hasKeyboardFocus (true); };

    // The window manager may not hand a new window the focus at once (openbox holds it back
    // from a window that appears right after another one closed): ask again now and then.
    for (auto waited = 0; waited < timeoutMs; waited += 500)
    {
        if (pumpUntil (focused, 500))
            return true;

        toFront (true);
    }

    return focused();
}

void WizardWindow::press (const juce::KeyPress& key)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    auto* peer = focused != nullptr ? focused->getPeer() : getPeer();
    juce::Component::SafePointer<juce::Component> receiver (&peer->getComponent());
    peer->handleKeyPress (key);

    // A click through the keyboard arrives through the message loop, with its flash.
    if (receiver != nullptr)
    {
        EXPECT_TRUE (pumpUntilAtRest (*receiver)) << "the key's click never came to rest";
    }
}

bool letTheWizardGo (std::unique_ptr<MainContentComponent>& wizard)
{
    if (wizard == nullptr)
        return true;

    const auto turn = wizard->getHidapiTurn();
    wizard = nullptr;
    return turn->waitForWorkers (LeftWorkers::patienceMs);
}
