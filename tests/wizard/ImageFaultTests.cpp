#include "WizardTestSupport.h"
#include "tests/support/OtherCopy.h"

#include "bootloader/BootLoader.h"
#include "simulator/SimulatedUnit.h"
#include "tests/support/IntelHex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    ConnectionSettings settingsFor (const FirmwareImages& images)
    {
        ConnectionSettings settings;
        settings.record = testRecordPlace();
        settings.images = images;
        settings.lockPrefix = privateUnitLockName();
        return settings;
    }

    const char* const invalidHexFile = "Not a valid hex file.";

    std::string data (int offset, size_t size, uint8_t fill = 0x55) { return testhex::line (testhex::data, (uint16_t) offset, testhex::Bytes (size, fill)); }
    const std::string upperAddress = testhex::line (testhex::extendedLinearAddress, 0, { 0x1d, 0x00 });
    const std::string endOfFile = testhex::endOfFileLine();
    const std::string notARecord = "garbage\r\n";

    struct BrokenImage
    {
        const char* name;
        std::string text;
        unsigned recordsWritten;   // what reached the unit before the run stopped
    };

    void PrintTo (const BrokenImage& image, std::ostream* os) { *os << image.name; }

    class BrokenImages : public ::testing::TestWithParam<BrokenImage>
    {
    protected:
        void SetUp() override
        {
            simunit::configure (simunit::Config {});
            wizard = makeWizard();
        }

        void TearDown() override
        {
            connection = nullptr;
            wizard = nullptr;
        }

        bool statusIs (const char* line) { return wizard->getStatusText() == line; }

        std::unique_ptr<MainContentComponent> wizard;
        std::unique_ptr<BootLoader> connection;
    };

    TEST_P (BrokenImages, StopTheRunWithoutStartingTheUnit)
    {
        const auto& image = GetParam().text;
        FirmwareImages images;
        images.ostrel = { image.data(), image.size(), {} };
        connection = std::make_unique<BootLoader> (wizard.get(), settingsFor (images));

        ASSERT_TRUE (pumpUntil ([this] { return statusIs (invalidHexFile); }, 10000)) << wizard->getStatusText();
        ASSERT_TRUE (pumpUntilTheWorkerReadsAgain()) << "the stopped run waits for a late answer";

        auto unit = simunit::summary();
        EXPECT_EQ (unit.records, GetParam().recordsWritten);
        EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 0u) << "a half-written unit is never started";
        EXPECT_EQ (unit.totalViolations(), 0u) << simunit::summaryText();

        // A late answer to the last request that went out does not move past the bad line.
        const auto programs = unit.requestsFor (simunit::Command::writeRecords);
        simunit::sendAnswer ({ (uint8_t) simunit::Command::writeRecords });
        ASSERT_TRUE (pumpUntilTheWorkerReadsAgain());
        connection->tick();
        unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (simunit::Command::writeRecords), programs);
        EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 0u);
        EXPECT_EQ (wizard->getStatusText(), invalidHexFile);
    }

    const BrokenImage brokenImages[] = {
        { "lineThatIsNoRecord", upperAddress + data (0x00, 16) + data (0x10, 16) + data (0x20, 16) + notARecord + data (0x30, 16) + endOfFile, 4 },
        { "secondLineOfAPair", upperAddress + data (0x00, 16) + data (0x10, 16) + notARecord + data (0x20, 16) + endOfFile, 2 },
        { "recordTooLongForTheRequest", upperAddress + data (0x00, 16) + data (0x10, 250) + data (0x20, 250) + endOfFile, 2 },
        { "emptyImage", "", 0 },
    };

    INSTANTIATE_TEST_SUITE_P (Images, BrokenImages, ::testing::ValuesIn (brokenImages),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST (StrayAnswers, AProgramAnswerBeforeErasingDoesNotFinishTheRun)
    {
        simunit::Config config;
        config.faultsFor (simunit::Command::identify).neverAnswer = true;
        simunit::configure (config);
        MainContentComponent wizard;
        BootLoader connection (&wizard, settingsFor (FirmwareImages::embedded()));
        ASSERT_TRUE (pumpUntil ([&] { return wizard.getStatusText() == "Checking device..."; }, 5000));

        simunit::sendAnswer ({ (uint8_t) simunit::Command::writeRecords });
        ASSERT_TRUE (pumpUntilTheWorkerReadsAgain());
        connection.tick();

        EXPECT_EQ (simunit::summary().requestsFor (simunit::Command::startApplication), 0u);
        EXPECT_EQ (simunit::summary().requestsFor (simunit::Command::writeRecords), 0u);
        EXPECT_EQ (wizard.getStatusText(), "Checking device...");
    }

    TEST (LongFrames, AreSentOverSeveralReportsAndWrittenWhole)
    {
        // Records full of control bytes double in size when escaped: 16 bytes of DLE and a
        // 48-byte record make frames longer than one 64-byte report.
        const auto image = upperAddress + data (0x100, 16, 0x10) + data (0x200, 16, 0x04) + data (0x300, 48, 0x01) + data (0x400, 16, 0x10) + endOfFile;
        simunit::configure (simunit::Config {});
        MainContentComponent wizard;
        FirmwareImages images;
        images.ostrel = { image.data(), image.size(), {} };
        BootLoader connection (&wizard, settingsFor (images));

        ASSERT_TRUE (pumpUntil ([] { return simunit::summary().requestsFor (simunit::Command::startApplication) == 1; }, 10000))
            << wizard.getStatusText();

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.records, 6u);
        EXPECT_EQ (unit.bytesWritten, 16u + 16u + 48u + 16u);
        EXPECT_EQ (unit.badCrcFrames, 0u);
        EXPECT_EQ (unit.totalViolations(), 0u) << simunit::summaryText();
    }
}
