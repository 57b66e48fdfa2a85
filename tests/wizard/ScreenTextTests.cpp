/*
 * Pins the wording the wizard shows, calling the text functions directly with no wizard, window or
 * unit behind them. A table pairs a wizard state and the outcome of the update check with the
 * whole text expected for them, and one parameterised test runs once per row. A separate test
 * covers the line that names a run's record file. The cases share no changing state, so they can
 * run in any order or alone.
 */
#include "wizard/ScreenTexts.h"

#include <gtest/gtest.h>

/*  Each screen's text exactly as the user must read it, spelling slips included: these are
    the product's words, and a change of one letter here is a change to the product. */
namespace
{
    // The rows fill this by position, so the order of the members matters. The check stands last
    // because it has a default, which lets a row leave it out.
    struct Golden
    {
        const char* name;
        WizardState state;
        const char* text;
        // A row without a fourth value is asked for with verified. That is how upToDate expects no
        // added paragraph, while its unverified and enciphered rows each expect one.
        UpdateCheck check = UpdateCheck::verified;   // of the run before the screen
    };

    // GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
    // Golden. Without it a failure would show the row as raw bytes.
    void PrintTo (const Golden& golden, std::ostream* os) { *os << golden.name; }

    // Each name becomes part of a test's name, so it must be unique and hold only letters, digits
    // and underscores. The state could not serve instead: upToDate and notStarted have three rows
    // each.
    const Golden goldenTexts[] = {
        { "blank", WizardState::blank, "" },
        { "welcome", WizardState::welcome,
          "Welcome to the Varnholt Compressor firmware updater. \nPlease follow instrucions bellow:\n\n"
          "1. Turn on Varnholt Compressor.\n2. Connect Varnholt Compressor\nto the computer with the USB cable.\n"
          "3. Be sure that you have only one Compressor\nconnected to the computer.\n4. Click \"START\" button.\n" },
        { "upToDate", WizardState::upToDate,
          "Your Varnholt Compressor is up-to-date!\nAll you need is to close update app and to restart Compressor." },
        { "upToDateUnverified", WizardState::upToDate,
          "Your Varnholt Compressor is up-to-date!\nAll you need is to close update app and to restart Compressor.\n\n"
          "The update could not be verified: the unit did not answer the check.",
          UpdateCheck::unverified },
        // Written in full, checked by no figure: said calmly, unlike a unit without the check.
        { "upToDateUnchecked", WizardState::upToDate,
          "Your Varnholt Compressor is up-to-date!\nAll you need is to close update app and to restart Compressor.\n\n"
          "The new firmware reached the unit in full; the unit stores it in a form this computer cannot check.",
          UpdateCheck::enciphered },
        { "enterUpdateMode", WizardState::enterUpdateMode,
          "Compressor firmware update:\nPlease follow instrucions bellow:\n\n"
          "For Tarvik compressor select \"F/W UPDATE\" by turning SET knob\nPress ENGAGE and SET knob simultaneously\n\n"
          "For Ostrel Compressor go to MENU, SETUP and click FIRMWARE UPDATE\n\n"
          "Update should start automaticly. If not, click \"NEXT\" button.\n" },
        { "updating", WizardState::updating, "Connecting..." },
        { "updateRetry", WizardState::updateRetry,
          "There is problem with connection:\nPlease try again to follow instrucions below:\n\n"
          "For Tarvik compressor select \"F/W UPDATE\" by turning SET knob\nPress ENGAGE and SET knob simultaneously\n\n"
          "For Ostrel Compressor go to MENU, SETUP and click FIRMWARE UPDATE\n\n"
          "Update should start automaticly. If not, click \"NEXT\" button.\n" },
        { "verificationFailed", WizardState::verificationFailed,
          "Verification failed: the firmware on the unit does not match\n\n"
          "Click \"RETRY\" to write the firmware again. If the check fails again, the unit's flash memory may be faulty." },
        // The unit has power of its own: the cable restarts nothing.
        { "notStarted", WizardState::notStarted,
          "The unit may not have taken the request to start its new firmware\n\n"
          "The new firmware was written and verified. Turn the Compressor off and on again to start it." },
        { "notStartedUnverified", WizardState::notStarted,
          "The unit may not have taken the request to start its new firmware\n\n"
          "The new firmware was written, but could not be verified. Turn the Compressor off and on again to start it.",
          UpdateCheck::unverified },
        { "notStartedUnchecked", WizardState::notStarted,
          "The unit may not have taken the request to start its new firmware\n\n"
          "The new firmware reached the unit in full. Turn the Compressor off and on again to start it.",
          UpdateCheck::enciphered },
    };

    class ScreenText : public ::testing::TestWithParam<Golden>
    {};

    TEST_P (ScreenText, ReadsExactlyAsWritten)
    {
        // With a std::string on one side the characters are compared, not the pointers. Line ends
        // count too: the welcome text must end in a newline, "Connecting..." must not.
        EXPECT_EQ (getScreenText (GetParam().state, GetParam().check).toStdString(), GetParam().text);
    }

    // Names the tests after their rows, as in Screens/ScreenText.ReadsExactlyAsWritten/welcome.
    // The default names are indexes, which would shift when a row is inserted.
    INSTANTIATE_TEST_SUITE_P (Screens, ScreenText, ::testing::ValuesIn (goldenTexts),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (RecordLine, NamesTheFileWithTheHomeFolderShortAndNothingForNoRecord)
    {
        EXPECT_EQ (describeRecord ({}), "");
        // A path outside the home folder is expected in full.
        EXPECT_EQ (describeRecord (juce::File ("/var/lib/quelbrin/run.txt")), "The record of this run: /var/lib/quelbrin/run.txt");
#if ! defined(_WIN32)
        // Asked for at run time because it differs by account and machine; the expected text holds
        // only the ~ in its place.
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        EXPECT_EQ (describeRecord (home.getChildFile (".local/state/quelbrin/run-1.txt")),
                   "The record of this run: ~/.local/state/quelbrin/run-1.txt");
#endif
    }
}
