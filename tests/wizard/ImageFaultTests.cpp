/*
 * Runs the connection directly against the simulated unit, mostly with firmware images put
 * together as Intel HEX text. Small helpers build the lines, settingsFor() wraps the image in
 * connection settings, and the outcome is read from the owner's events or the wizard's status text
 * and from the unit's own counters. Broken images must be refused before anything is erased, a
 * stray answer must not move the run on, and frames longer than one report must arrive whole. The
 * unit has to be configured before the connection is made.
 */
#include "WizardTestSupport.h"
#include "tests/support/OtherCopy.h"

#include "bootloader/BootLoader.h"
#include "simulator/SimulatedUnit.h"
#include "tests/support/HeardEvents.h"
#include "tests/support/IntelHex.h"
#include "tests/support/LeftWorkers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    // Call it once for each connection: the lock name and the turn are asked for anew every time,
    // and the images are what the caller chooses.
    ConnectionSettings settingsFor (const FirmwareImages& images)
    {
        ConnectionSettings settings;
        settings.record = testRecordPlace();
        settings.images = images;
        settings.lockPrefix = privateUnitLockName();
        settings.hidapiTurn = LeftWorkers::newTurn();
        return settings;
    }

    const char* const invalidHexFile = "Not a valid hex file.";

    // Makes one data record of equal bytes. The offset is cut to 16 bits, and the record's
    // one-byte length field limits size to 255.
    std::string data (int offset, size_t size, uint8_t fill = 0x55) { return testhex::line (testhex::data, (uint16_t) offset, testhex::Bytes (size, fill)); }
    // Sets the upper 16 address bits for the records after it: with 0x1d00 here, offset 0x10 means
    // address 0x1d000010.
    const std::string upperAddress = testhex::line (testhex::extendedLinearAddress, 0, { 0x1d, 0x00 });
    const std::string endOfFile = testhex::endOfFileLine();
    // An Intel HEX record starts with a colon, so this line cannot be read as one.
    const std::string notARecord = "garbage\r\n";

    struct BrokenImage
    {
        const char* name;
        std::string text;
        const char* line;   // what the refusal names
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

        std::unique_ptr<MainContentComponent> wizard;
        std::unique_ptr<BootLoader> connection;
    };

    TEST_P (BrokenImages, AreRefusedBeforeTheUnitIsErased)
    {
        const auto& image = GetParam().text;
        FirmwareImages images;
        images.ostrel = { image.data(), image.size(), {} };
        RecordingOwner owner;
        connection = std::make_unique<BootLoader> (&owner, settingsFor (images));

        ASSERT_TRUE (pumpUntil ([&owner] { return owner.endings() == 1; }, 10000));
        EXPECT_TRUE (owner.endedOnceAndLast());
        // There is an event to dereference, because the ASSERT_ above ends the test when no ending
        // came.
        const auto ending = *owner.endingEvent();
        EXPECT_EQ (ending.kind, RunEvent::Kind::imageRefused);
        EXPECT_TRUE (ending.line.startsWith (invalidHexFile)) << ending.line;
        EXPECT_TRUE (ending.line.contains (GetParam().line)) << ending.line;

        // The unit was asked its model, and nothing else.
        const auto unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (simunit::Command::erase), 0u);
        EXPECT_EQ (unit.requestsFor (simunit::Command::writeRecords), 0u);
        EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 0u);
        EXPECT_EQ (unit.totalViolations(), 0u) << simunit::summaryText();
    }

    const BrokenImage brokenImages[] = {
        { "lineThatIsNoRecord", upperAddress + data (0x00, 16) + data (0x10, 16) + data (0x20, 16) + notARecord + data (0x30, 16) + endOfFile, "line 5" },
        { "secondLineOfAPair", upperAddress + data (0x00, 16) + data (0x10, 16) + notARecord + data (0x20, 16) + endOfFile, "line 4" },
        { "recordTooLongForTheRequest", upperAddress + data (0x00, 16) + data (0x10, 250) + data (0x200, 250) + endOfFile, "line 3: its record is too long" },
        { "emptyImage", "", "line 1" },
    };

    INSTANTIATE_TEST_SUITE_P (Images, BrokenImages, ::testing::ValuesIn (brokenImages),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST (StrayAnswers, AProgramAnswerBeforeErasingDoesNotFinishTheRun)
    {
        simunit::Config config;
        // Without an identify answer the run stays at its first step, so the answer sent below is
        // the one thing that could move it.
        config.faultsFor (simunit::Command::identify).neverAnswer = true;
        simunit::configure (config);
        MainContentComponent wizard;
        BootLoader connection (&wizard, settingsFor (FirmwareImages::embedded()));
        ASSERT_TRUE (pumpUntil ([&] { return wizard.getStatusText() == "Checking device..."; }, 5000));

        simunit::sendAnswer ({ (uint8_t) simunit::Command::writeRecords });
        // The worker must have taken the answer and tick() must have run before the checks;
        // otherwise they would pass merely because nobody had looked at it yet.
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
        // The second pair carries 16 and 48 data bytes, 128 once escaped, which with its headers
        // is more than two reports hold.
        simunit::configure (simunit::Config {});
        MainContentComponent wizard;
        FirmwareImages images;
        images.ostrel = { image.data(), image.size(), {} };
        BootLoader connection (&wizard, settingsFor (images));

        // Starting the application comes after the last record, so the counters below are final.
        ASSERT_TRUE (pumpUntil ([] { return simunit::summary().requestsFor (simunit::Command::startApplication) == 1; }, 10000))
            << wizard.getStatusText();

        const auto unit = simunit::summary();
        // The address record, four data records and the end-of-file record. The byte count below
        // takes in the data records alone.
        EXPECT_EQ (unit.records, 6u);
        EXPECT_EQ (unit.bytesWritten, 16u + 16u + 48u + 16u);
        // A report lost or joined in the wrong order would spoil the frame's checksum and show up
        // here.
        EXPECT_EQ (unit.badCrcFrames, 0u);
        EXPECT_EQ (unit.totalViolations(), 0u) << simunit::summaryText();
    }
}
