/*
 * Pins the exact wording of the wizard's screens and of the line that names a run's record. Two
 * tables drive parameterized tests: each row holds the inputs and the expected string, and becomes
 * a test case named after the row. The functions under test are called directly, with no window or
 * simulated unit, so the cases share no changing state and can run in any order. The record line
 * is also tested on its own, since it joins the path shortening to its heading.
 */
#include "wizard/ScreenTexts.h"

#include <gtest/gtest.h>

/*  Each screen's text exactly as the user must read it, spelling slips included: these are
    the product's words, and a change of one letter here is a change to the product. */
namespace
{
    struct Golden
    {
        const char* name;
        WizardState state;
        const char* text;
        // Comes last with a default, so that a row may leave it out. It is passed for every state,
        // even one such as welcome that follows no run.
        UpdateCheck check = UpdateCheck::verified;   // of the run before the screen
    };

    // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
    // Golden. Without it a failing case would print the struct's raw bytes.
    void PrintTo (const Golden& golden, std::ostream* os) { *os << golden.name; }

    // A state may have several rows that differ in the check. For upToDate, anything but verified
    // adds a paragraph; for notStarted, the check changes the first sentence of the last
    // paragraph. Trailing spaces and newlines count too.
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
          "Every part of the new firmware was sent and acknowledged by the unit, in order. Its bootloader has no check to confirm it.",
          UpdateCheck::unverified },
        // Every real unit ends so: what was proven, not what could not be.
        { "upToDateUnchecked", WizardState::upToDate,
          "Your Varnholt Compressor is up-to-date!\nAll you need is to close update app and to restart Compressor.\n\n"
          "Every part of the new firmware was sent and acknowledged by the unit, in order.",
          UpdateCheck::enciphered },
        { "enterUpdateMode", WizardState::enterUpdateMode,
          "Compressor firmware update:\nPlease follow instrucions bellow:\n\n"
          "For Tarvik compressor select \"F/W UPDATE\" by turning SET knob\nPress ENGAGE and SET knob simultaneously\n\n"
          "For Ostrel Compressor go to MENU, SETUP and click FIRMWARE UPDATE\n\n"
          "Update should start automaticly. If not, click \"NEXT\" button.\n" },
        { "updating", WizardState::updating, "Connecting..." },
        // The headline: why and what to do come from the failure.
        { "updateRetry", WizardState::updateRetry, "There is problem with connection:" },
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
        // Under the stalled run's line: what to do.
        { "stalled", WizardState::stalled, "Check the USB cable and that the Compressor is on, then click \"RETRY\"." },
        { "notStartedUnchecked", WizardState::notStarted,
          "The unit may not have taken the request to start its new firmware\n\n"
          "The new firmware reached the unit in full. Turn the Compressor off and on again to start it.",
          UpdateCheck::enciphered },
    };

    class ScreenText : public ::testing::TestWithParam<Golden>
    {};

    TEST_P (ScreenText, ReadsExactlyAsWritten)
    {
        // Compares std::string with a C string, so by content, byte for byte, and not by pointer.
        EXPECT_EQ (getScreenText (GetParam().state, GetParam().check).toStdString(), GetParam().text);
    }

    // The row's name ends the test's name, as in Screens/ScreenText.ReadsExactlyAsWritten/welcome.
    // GoogleTest therefore needs names that are unique and made of letters, digits and
    // underscores.
    INSTANTIATE_TEST_SUITE_P (Screens, ScreenText, ::testing::ValuesIn (goldenTexts),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (RecordLine, PutsThePathOnALineOfItsOwnWithTheHomeFolderShortAndNothingForNoRecord)
    {
        // With no record the heading goes too, not just the path.
        EXPECT_EQ (describeRecord ({}), "");
        EXPECT_EQ (describeRecord (juce::File ("/var/lib/quelbrin/run.txt")), "The record of this run:\n/var/lib/quelbrin/run.txt");
#if ! defined(_WIN32)
        // Asked of the system, so the expectation holds for whichever user runs the test. The "~"
        // form is not expected on Windows.
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        EXPECT_EQ (describeRecord (home.getChildFile (".local/state/quelbrin/run-1.txt")),
                   "The record of this run:\n~/.local/state/quelbrin/run-1.txt");
#endif
    }

    struct Abbreviation
    {
        const char* name;
        const char* path;
        // May end with a separator or be empty.
        const char* folder;
        const char* shortName;
        // The same as path when nothing is to be shortened.
        const char* written;
    };

    void PrintTo (const Abbreviation& a, std::ostream* os) { *os << a.name; }

    // The folder must match up to a separator: "/home/anna/run-1.txt" begins with "/home/ann", but
    // the next character is "a", so a plain prefix test would wrongly give "~a/run-1.txt". An
    // empty folder begins every path, yet must shorten none.
    const Abbreviation abbreviations[] = {
        { "home", "/home/ann/.local/state/quelbrin/run-1.txt", "/home/ann", "~", "~/.local/state/quelbrin/run-1.txt" },
        { "homeWithItsSlash", "/home/ann/run-1.txt", "/home/ann/", "~", "~/run-1.txt" },
        { "aFolderThatOnlyStartsTheSame", "/home/anna/run-1.txt", "/home/ann", "~", "/home/anna/run-1.txt" },
        { "outside", "/tmp/run-1.txt", "/home/ann", "~", "/tmp/run-1.txt" },
        { "theFolderItself", "/home/ann", "/home/ann", "~", "/home/ann" },
        { "windowsLocalAppData", "C:\\Users\\Ann\\AppData\\Local\\Quelbrin\\run-1.txt", "C:\\Users\\Ann\\AppData\\Local",
          "%LOCALAPPDATA%", "%LOCALAPPDATA%\\Quelbrin\\run-1.txt" },
        { "noFolder", "/tmp/run-1.txt", "", "~", "/tmp/run-1.txt" },
    };

    class FolderAbbreviation : public ::testing::TestWithParam<Abbreviation>
    {};

    TEST_P (FolderAbbreviation, WritesAWholeFolderByItsShortName)
    {
        const auto& a = GetParam();
        // Works on plain strings, which lets the Windows row run on every platform.
        EXPECT_EQ (abbreviateFolder (a.path, a.folder, a.shortName).toStdString(), a.written);
    }

    // Shares its prefix with the RecordLine test above, so the filter RecordLine* runs both.
    INSTANTIATE_TEST_SUITE_P (RecordLine, FolderAbbreviation, ::testing::ValuesIn (abbreviations),
                              [] (const auto& info) { return std::string (info.param.name); });
}
