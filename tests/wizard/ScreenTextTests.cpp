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
    };

    void PrintTo (const Golden& golden, std::ostream* os) { *os << golden.name; }

    const Golden goldenTexts[] = {
        { "blank", WizardState::blank, "" },
        { "welcome", WizardState::welcome,
          "Welcome to the Varnholt Compressor firmware updater. \nPlease follow instrucions bellow:\n\n"
          "1. Turn on Varnholt Compressor.\n2. Connect Varnholt Compressor\nto the computer with the USB cable.\n"
          "3. Be sure that you have only one Compressor\nconnected to the computer.\n4. Click \"START\" button.\n" },
        { "upToDate", WizardState::upToDate,
          "Your Varnholt Compressor is up-to-date!\nAll you need is to close update app and to restart Compressor." },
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
    };

    class ScreenText : public ::testing::TestWithParam<Golden>
    {};

    TEST_P (ScreenText, ReadsExactlyAsWritten)
    {
        EXPECT_EQ (getScreenText (GetParam().state).toStdString(), GetParam().text);
    }

    INSTANTIATE_TEST_SUITE_P (Screens, ScreenText, ::testing::ValuesIn (goldenTexts),
                              [] (const auto& info) { return std::string (info.param.name); });
}
