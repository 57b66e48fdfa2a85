#include "wizard/ScreenTexts.h"

#include "bootloader/BootLoader.h"
#include "bootloader/FailureText.h"

namespace
{
    // Shared by the first attempt and the retry screen.
    const char* const updateModeSteps = "For Tarvik compressor select \"F/W UPDATE\" by turning SET knob\n"
                                        "Press ENGAGE and SET knob simultaneously\n\n"
                                        "For Ostrel Compressor go to MENU, SETUP and click FIRMWARE UPDATE\n\n"
                                        "Update should start automaticly. If not, click \"NEXT\" button.\n";

    // Under the connection's own line, what the user can do about it.
    const char* const verificationFailedAdvice = "Click \"RETRY\" to write the firmware again. "
                                                 "If the check fails again, the unit's flash memory may be faulty.";
}

juce::String getScreenText (WizardState state, UpdateCheck check)
{
    // Under the up-to-date screen's own words, how the unit's flash was checked; nothing after a proof.
    const auto checkLine = [check]() -> juce::String {
        switch (check)
        {
            case UpdateCheck::verified: return {};
            case UpdateCheck::unverified: return juce::String ("\n\n") + BootLoader::unverifiedLine;
            case UpdateCheck::enciphered: return juce::String ("\n\n") + BootLoader::uncheckedLine;
        }

        return {};
    };

    switch (state)
    {
        case WizardState::blank:
            return {};

        case WizardState::welcome:
            return "Welcome to the Varnholt Compressor firmware updater. \n"
                   "Please follow instrucions bellow:\n"
                   "\n"
                   "1. Turn on Varnholt Compressor.\n"
                   "2. Connect Varnholt Compressor\nto the computer with the USB cable.\n"
                   "3. Be sure that you have only one Compressor\nconnected to the computer.\n"
                   "4. Click \"START\" button.\n";

        case WizardState::upToDate:
            return juce::String ("Your Varnholt Compressor is up-to-date!\n"
                                 "All you need is to close update app and to restart Compressor.") +
                   checkLine();

        case WizardState::enterUpdateMode:
            return juce::String ("Compressor firmware update:\n"
                                 "Please follow instrucions bellow:\n\n") +
                   updateModeSteps;

        case WizardState::updating:
            return "Connecting...";

        case WizardState::updateRetry:
            return juce::String ("There is problem with connection:\n"
                                 "Please try again to follow instrucions below:\n\n") +
                   updateModeSteps;

        case WizardState::verificationFailed:
            return juce::String (BootLoader::verificationFailedLine) + "\n\n" + verificationFailedAdvice;

        case WizardState::notStarted:
            return juce::String (BootLoader::startNotWrittenLine) + "\n\n" + describeStartNotWritten (check);

        // The stalled run's own line, and where its record is: the flow puts them there.
        case WizardState::stalled:
            return {};
    }

    return {};
}

juce::String describeRecord (const juce::File& record)
{
    if (record == juce::File())
        return {};

    auto path = record.getFullPathName();
#if ! defined(_WIN32)
    // Short enough for the panel, and what a terminal takes.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    if (record.isAChildOf (home))
        path = "~/" + record.getRelativePathFrom (home);
#endif
    return "The record of this run: " + path;
}
