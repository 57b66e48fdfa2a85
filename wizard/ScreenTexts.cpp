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

        // The headline only: the flow adds why and what to do, which the failure knows.
        case WizardState::updateRetry:
            return "There is problem with connection:";

        case WizardState::verificationFailed:
            return juce::String (BootLoader::verificationFailedLine) + "\n\n" + verificationFailedAdvice;

        case WizardState::notStarted:
            return juce::String (BootLoader::startNotWrittenLine) + "\n\n" + describeStartNotWritten (check);

        // What to do, under the stalled run's own line; the flow puts that line and the record around it.
        case WizardState::stalled:
            return "Check the USB cable and that the Compressor is on, then click \"RETRY\".";
    }

    return {};
}

juce::String describeWriting (const RunEvent& identified)
{
    const juce::String model = UpdateProtocol::modelName (identified.model, identified.variant);
    const auto unit = model.isEmpty() ? juce::String ("the unit") : "the " + model + " unit";
    const auto writing = identified.version.isNotEmpty() ? "Writing firmware " + identified.version + " to " + unit + "."
                                                         : "Writing the new firmware to " + unit + ".";
    return writing + "\n" + cautionLine;
}

juce::String abbreviateFolder (const juce::String& path, const juce::String& folder, const juce::String& shortName)
{
    const auto base = folder.trimCharactersAtEnd ("/\\");

    if (base.isEmpty() || path.length() <= base.length() || ! path.startsWith (base))
        return path;

    // Only the whole folder: /home/ann is not the start of /home/anna.
    const auto next = path[base.length()];
    return next == '/' || next == '\\' ? shortName + path.substring (base.length()) : path;
}

juce::String describeRecord (const juce::File& record)
{
    if (record == juce::File())
        return {};

// Short enough for the panel, and as the system's own shell writes it.
#if defined(_WIN32)
    const auto path = abbreviateFolder (record.getFullPathName(),
                                        juce::File::getSpecialLocation (juce::File::windowsLocalAppData).getFullPathName(), "%LOCALAPPDATA%");
#else
    const auto path = abbreviateFolder (record.getFullPathName(),
                                        juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName(), "~");
#endif
    // A line of its own: the panel never breaks it mid-word, it cuts its middle out instead.
    return "The record of this run:\n" + path;
}
