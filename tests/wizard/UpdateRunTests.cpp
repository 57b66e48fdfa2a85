#include "WizardTestSupport.h"
#include "tests/support/LeftWorkers.h"

#include "simulator/SimulatedUnit.h"
#include "tests/support/InTestUnit.h"
#include "tests/support/IntelHex.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OtherCopy.h"
#include "wizard/ScreenTexts.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <vector>

namespace
{
    /** The image as the unit must end up holding it, read straight from the HEX text. */
    struct Image
    {
        std::vector<std::vector<uint8_t>> records;
        std::map<uint32_t, uint8_t> flash;
        size_t lines = 0;
    };

    Image parseImage (const char* text, int size)
    {
        const auto hex = testhex::read ({ text, (size_t) size });
        Image image { {}, hex.flash, hex.lines };

        for (const auto& record : hex.records)
            image.records.push_back (record.bytes);

        return image;
    }

    /** What a run looked like from the wizard's side. */
    struct Observation
    {
        juce::StringArray statusLines;   // the panel's first line while updating, its whole text after
        std::vector<double> progressValues;
        bool runSeen = false;

        void sample (const MainContentComponent& wizard)
        {
            const auto& text = wizard.getStatusText();
            const auto updating = wizard.getState() == WizardState::updating;
            const auto line = updating ? text.upToFirstOccurrenceOf ("\n", false, false) : text;

            if (statusLines.isEmpty() || statusLines[statusLines.size() - 1] != line)
                statusLines.add (line);

            // Before the run the value means nothing; the run's last values come in the same
            // tick as its end, so they are read on the screen after it.
            const auto progress = wizard.getProgress();
            runSeen = runSeen || wizard.getState() == WizardState::updating;

            if (! runSeen)
                return;

            if (progressValues.empty() || progressValues.back() != progress)
                progressValues.push_back (progress);
        }
    };

    class UpdateRun : public ::testing::Test
    {
    protected:
        void TearDown() override
        {
            EXPECT_TRUE (letTheWizardGo (wizard)) << "a connection's worker never came out";
        }

        void startUpdate (const simunit::Config& config, FirmwareImages images = FirmwareImages::embedded())
        {
            simunit::configure (config);
            wizard = makeWizard();
            wizard->setImages (images);
            listen();
            click (findButton (*wizard, "mainButton"));                                              // START
            clickAndWatch ([this] { return wizard->getState() != WizardState::enterUpdateMode; });   // NEXT
        }

        /** As startUpdate, with connections that tick only when the test ticks them; returns
            once the worker's search for the unit has ended, however late a busy machine
            runs it, so that no tick counts down a search still under way. */
        BootLoader* startUpdateTickedByHand (const simunit::Config& config)
        {
            simunit::configure (config);
            wizard = makeWizard();
            wizard->setConnectionClock (stillClock());
            click (findButton (*wizard, "mainButton"));                                              // START
            clickAndWatch ([this] { return wizard->getState() != WizardState::enterUpdateMode; });   // NEXT

            auto* connection = wizard->getBootLoader();
            EXPECT_TRUE (pumpUntil ([connection] { return connection->getUnitSearch() != UnitSearch::searching; }, 20000));
            return connection;
        }

        /** Clicks the main button and watches the wizard from the moment the click lands. */
        void clickAndWatch (const std::function<bool()>& landed)
        {
            findButton (*wizard, "mainButton").triggerClick();
            ASSERT_TRUE (runUntil (landed, 5000));
        }

        bool runUntil (const std::function<bool()>& condition, int timeoutMs)
        {
            return pumpUntil ([&] { observation.sample (*wizard); return condition(); }, timeoutMs);
        }

        /** The connection's line: the panel's first, over the firmware's version and the caution. */
        bool statusIs (const char* line) const { return statusLine() == line; }
        juce::String statusLine() const { return wizard->getStatusText().upToFirstOccurrenceOf ("\n", false, false); }
        /** Nothing more can reach the unit once the connection's worker is done with it. */
        bool workerHasLeftHidapi() const { return wizard->getBootLoader() != nullptr && wizard->getBootLoader()->hasLeftHidapi(); }
        bool saysNoResponse() const { return ::saysNoResponse (wizard->getStatusText()); }

        /** From now on the wizard's announcements are kept in heard. */
        void listen()
        {
            wizard->setAnnouncer ([this] (const juce::String& line) { heard.add (line); });
        }

        /** A screen that ends a run which wrote the whole image: its button, its text under the
            connection's line, the bar gone with the run, and a screen reader hearing the line
            and then what the screen adds to it. */
        void expectEndingScreen (WizardState state, const char* caption, const char* line)
        {
            EXPECT_EQ (wizard->getState(), state);
            auto& mainButton = findButton (*wizard, "mainButton");
            EXPECT_TRUE (mainButton.isVisible());
            EXPECT_EQ (mainButton.getButtonText(), caption);

            const auto text = wizard->getStatusText();
            EXPECT_TRUE (text.startsWith (juce::String (line) + "\n\n")) << text;
            EXPECT_EQ (wizard->getProgress(), 1.0);
            EXPECT_FALSE (wizard->findChildWithID ("progressBar")->isVisible()) << "no stripes, and no full bar beside a failure";

            ASSERT_GE (heard.size(), 2) << heard.joinIntoString (" | ");
            EXPECT_EQ (heard[heard.size() - 2], line);
            EXPECT_EQ (heard[heard.size() - 1], text.fromFirstOccurrenceOf ("\n\n", false, false));
        }

        // Before the wizard: a worker it lets go may read the clock until it comes out.
        ManualClock time;
        std::unique_ptr<MainContentComponent> wizard;
        Observation observation;
        juce::StringArray heard;
    };

    //==============================================================================
    struct Model
    {
        const char* name;
        uint8_t identity;
        const char* image;
        int imageSize;
        unsigned programRequests;
        const char* crcLine;   // the unit's CRC of the image, as signed bytes
        const char* writing;   // under the status line once the unit has said which it is
    };

    void PrintTo (const Model& model, std::ostream* os) { *os << model.name; }

    class WholeRun : public UpdateRun,
                     public ::testing::WithParamInterface<Model>
    {};

    TEST_P (WholeRun, WritesTheModelsImageAndEndsUpToDate)
    {
        const auto& model = GetParam();
        const auto image = parseImage (model.image, model.imageSize);

        simunit::Config config;
        config.model = { model.identity, 1 };
        startUpdate (config);

        ASSERT_TRUE (runUntil ([this] { return wizard->getState() != WizardState::updating; }, wholeRunTimeoutMs))
            << wizard->getStatusText();
        EXPECT_EQ (wizard->getState(), WizardState::upToDate);
        EXPECT_FALSE (wizard->hasBootLoader()) << "updateFinished destroys the connection";
        EXPECT_EQ (findButton (*wizard, "mainButton").getButtonText(), "CLOSE");

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.totalViolations(), 0u) << simunit::summaryText();
        EXPECT_EQ (unit.requestsFor (simunit::Command::identify), 1u);
        EXPECT_EQ (unit.requestsFor (simunit::Command::erase), 1u);
        EXPECT_EQ (unit.requestsFor (simunit::Command::writeRecords), model.programRequests);
        EXPECT_EQ (unit.requestsFor (simunit::Command::readChecksum), 1u);
        EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 1u);
        EXPECT_EQ (unit.failedWrites, 0u) << "nothing is written after the start request";
        EXPECT_EQ (unit.state, simunit::UnitState::application);
        EXPECT_EQ (unit.badCrcFrames, 0u);
        EXPECT_EQ (unit.opens, 1u);
        EXPECT_EQ (unit.closes, 1u);

        EXPECT_TRUE (simunit::records() == image.records) << "every record once, unchanged, in the image's order";
        EXPECT_TRUE (simunit::flash() == image.flash);

        // From NEXT on, the wizard saw the lines in order, then its last screen.
        const juce::StringArray expectedOrder { "Connecting...", "Checking device...", "Erasing...", "Programming...",
                                                UpdateProtocol::checkingLine, model.crcLine };
        const auto& seen = observation.statusLines;
        const auto first = seen.indexOf ("Connecting...");
        ASSERT_GE (first, 0);
        int next = 0;

        for (int i = first; i < seen.size() - 1; ++i)
        {
            const auto at = expectedOrder.indexOf (seen[i]);
            ASSERT_GE (at, next) << seen[i];
            next = at;
        }

        EXPECT_EQ (seen[seen.size() - 1], getScreenText (WizardState::upToDate));
        // A tick shows the newest line only: the CRC line and the end come in one tick, and a
        // machine that runs the timer late may see most of the run, or all of it, in one.
        const auto beforeTheEnd = observation.statusLines[observation.statusLines.size() - 2];
        EXPECT_TRUE (expectedOrder.contains (beforeTheEnd)) << beforeTheEnd;
        EXPECT_FALSE (observation.statusLines.joinIntoString ("|").contains (noResponseLine));

        // The firmware's own version, and the caution, from the identify answer on; nothing else.
        // A tick shows the newest line only, but the firmware's version and the caution, from
        // the identify answer on, reach the panel and a screen reader whatever the timer's pace.
        EXPECT_TRUE (heard.contains (model.writing + juce::String ("\n") + cautionLine)) << heard.joinIntoString (" | ");

        // Progress: indeterminate until the first program answer, then whole pairs of lines
        // acknowledged over all lines, rising, and exactly 1 at the end.
        ASSERT_GE (observation.progressValues.size(), 2u);
        EXPECT_EQ (observation.progressValues.front(), -1.0);
        EXPECT_EQ (observation.progressValues.back(), 1.0);

        for (size_t i = 1; i < observation.progressValues.size(); ++i)
        {
            const auto value = observation.progressValues[i];
            const auto lines = value * (double) image.lines;
            EXPECT_GT (value, observation.progressValues[i - 1]);
            EXPECT_NEAR (lines, std::round (lines), 1e-6);
        }
    }

    const Model models[] = {
        { "Ostrel", 4, BinaryData::VH_OC_firmware_1_91_hex, BinaryData::VH_OC_firmware_1_91_hexSize, 3739, "CRC: -57.26", "Writing firmware 1.91 to the Ostrel unit." },    // 0x1AC7
        { "Tarvik", 5, BinaryData::VH_TC_firmware_1_81_hex, BinaryData::VH_TC_firmware_1_81_hexSize, 7075, "CRC: -47.-47", "Writing firmware 1.81 to the Tarvik unit." },   // 0xD1D1
    };

    INSTANTIATE_TEST_SUITE_P (Models, WholeRun, ::testing::ValuesIn (models),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST_F (UpdateRun, AnUnsupportedModelLeadsToRetryWithNothingErased)
    {
        simunit::Config config;
        config.model = { 4, 2 };
        startUpdate (config);

        ASSERT_TRUE (runUntil ([this] { return wizard->getState() == WizardState::updateRetry; }, 10000));
        ASSERT_TRUE (runUntil ([this] { return workerHasLeftHidapi(); }, 10000)) << "the ended run closes the unit";

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (simunit::Command::identify), 1u);
        EXPECT_EQ (unit.requestsFor (simunit::Command::erase), 0u);
        EXPECT_EQ (unit.erases, 0u);
        EXPECT_TRUE (wizard->hasBootLoader());
    }

    // A program request answered only after its attempts ran out: the run stalls, then the
    // late answer carries it on, and the screen shows the run's line again, not the stall's.
    TEST_F (UpdateRun, AResumedRunShowsItsOwnLineAgainNotTheStalls)
    {
        constexpr int64_t slowAnswersUs = 30000;   // the rest of the run outlasts the test
        constexpr uint32_t pastAnAttemptMs = 5001;
        simunit::Config config;
        config.answerLatencyUs = slowAnswersUs;
        config.faultsFor (simunit::Command::writeRecords).holdRequest = 2;
        simunit::configure (config);
        wizard = makeWizard();
        wizard->setConnectionClock (time.clock());
        click (findButton (*wizard, "mainButton"));                                              // START
        clickAndWatch ([this] { return wizard->getState() != WizardState::enterUpdateMode; });   // NEXT
        auto* connection = wizard->getBootLoader();
        ASSERT_TRUE (runUntil ([&] { connection->tick(); return simunit::summary().requestsFor (simunit::Command::writeRecords) == 2; }, 20000));
        ASSERT_TRUE (runUntil ([&] { connection->tick(); return statusIs ("Programming..."); }, 20000)) << wizard->getStatusText();

        // Every attempt's time-out passes while the unit holds the request.
        ASSERT_TRUE (runUntil ([&] {
            time.advance (pastAnAttemptMs);
            connection->tick();
            return findButton (*wizard, "mainButton").isVisible();
        },
                               20000));
        ASSERT_TRUE (saysNoResponse()) << wizard->getStatusText();
        EXPECT_EQ (wizard->getState(), WizardState::stalled);

        simunit::release();
        ASSERT_TRUE (runUntil ([&] { connection->tick(); return ! findButton (*wizard, "mainButton").isVisible(); }, 20000));
        EXPECT_EQ (wizard->getState(), WizardState::updating);
        EXPECT_EQ (statusLine(), "Programming...") << "the stall's line goes when the run goes on";
    }

    TEST_F (UpdateRun, ARefusedUnitIsClosedAndRetryOpensItAgainAlone)
    {
        simunit::Config config;
        config.model = { 4, 2 };
        startUpdate (config);
        ASSERT_TRUE (runUntil ([this] { return wizard->getState() == WizardState::updateRetry; }, 10000));
        ASSERT_NE (wizard->getBootLoader(), nullptr);
        ASSERT_TRUE (runUntil ([this] { return wizard->getBootLoader()->hasLeftHidapi(); }, 10000));
        EXPECT_EQ (simunit::summary().closes, 1u) << "a run ended for good closes its unit at once";

        clickAndWatch ([this] { return wizard->getState() == WizardState::updating; });   // RETRY
        ASSERT_TRUE (runUntil ([] { return simunit::summary().requestsFor (simunit::Command::identify) == 2; }, 10000));

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.opens, 2u);
        EXPECT_EQ (unit.peakHandles, 1u) << "never two connections at once";
    }

    /** A unit slow to open (a busy udev, a hub still enumerating), on the wizard's own timer:
        either the search's 2 s deadline comes first and the unit, opened late, is left without
        a single request, or it opens in time and is updated to the end; never a "no unit"
        screen over a unit being written. 1.2 s is always in time. */
    class SlowOpen : public UpdateRun,
                     public ::testing::WithParamInterface<int>
    {};

    TEST_P (SlowOpen, EitherNoUnitAndUntouchedOrUpToDateNeverBoth)
    {
        simunit::Config config;
        config.openMs = GetParam();
        startUpdate (config);
        ASSERT_TRUE (runUntil ([this] { return wizard->getState() == WizardState::upToDate || wizard->getState() == WizardState::updateRetry; },
                               wholeRunTimeoutMs))
            << wizard->getStatusText();

        if (wizard->getState() == WizardState::upToDate)
        {
            EXPECT_EQ (simunit::summary().requestsFor (simunit::Command::startApplication), 1u);
            return;
        }

        EXPECT_GT (GetParam(), BootLoader::timerIntervalMs * BootLoader::connectTicks) << "an open within the deadline fails";

        // The worker, still inside the open when the deadline came, closes the unit untouched.
        ASSERT_TRUE (runUntil ([] { return simunit::summary().opens == 1 && simunit::summary().closes == 1; }, 10000));
        const auto unit = simunit::summary();
        EXPECT_EQ (std::accumulate (unit.requests.begin(), unit.requests.end(), 0u), 0u) << "a unit called missing received a request";
        EXPECT_EQ (wizard->getState(), WizardState::updateRetry);
    }

    INSTANTIATE_TEST_SUITE_P (UpdateRun, SlowOpen, ::testing::Values (1200, 2600));

    TEST_F (UpdateRun, AnIdentifyAnsweredOnlyAtItsFifthAttemptGoesOn)
    {
        simunit::Config config;
        config.faultsFor (simunit::Command::identify).dropFirst = 4;
        startUpdate (config);

        ASSERT_TRUE (runUntil ([] { return simunit::summary().requestsFor (simunit::Command::writeRecords) >= 10; }, 20000))
            << wizard->getStatusText();
        EXPECT_EQ (simunit::summary().requestsFor (simunit::Command::identify), 5u);
        EXPECT_EQ (simunit::summary().erases, 1u);
        EXPECT_EQ (wizard->getState(), WizardState::updating);
    }

    TEST_F (UpdateRun, AnUnansweredIdentifyStallsAfterItsAttemptsAndRetryStartsAfresh)
    {
        simunit::Config config;
        config.faultsFor (simunit::Command::identify).neverAnswer = true;
        simunit::configure (config);
        wizard = makeWizard();
        wizard->setConnectionClock (time.clock());
        click (findButton (*wizard, "mainButton"));                                              // START
        clickAndWatch ([this] { return wizard->getState() != WizardState::enterUpdateMode; });   // NEXT

        const auto tickUntil = [this] (const std::function<bool()>& condition) {
            return runUntil ([&] { wizard->getBootLoader()->tick(); return condition(); }, 20000);
        };

        // The line comes with the tick after the worker queued it, which may follow the write.
        ASSERT_TRUE (tickUntil ([this] { return simunit::summary().requestsFor (simunit::Command::identify) == 1 && statusIs ("Checking device..."); }))
            << wizard->getStatusText();

        // 30 attempts, each 201 ms after the one before; the last one's time-out ends the wait.
        for (unsigned attempt = 2; attempt <= 30; ++attempt)
        {
            time.advance (201);
            ASSERT_TRUE (runUntil ([=] { return simunit::summary().requestsFor (simunit::Command::identify) == attempt; }, 20000));
        }

        time.advance (201);
        ASSERT_TRUE (tickUntil ([this] { return saysNoResponse(); }));
        EXPECT_EQ (simunit::summary().requestsFor (simunit::Command::identify), 30u);

        // Under the line, where the run's record is: it holds the last attempt's time-out.
        const auto record = recordNamedBy (wizard->getStatusText());
        EXPECT_TRUE (runUntil ([&] { return record.loadFileAsString().contains (" timeout identify attempt 30/30 unanswered after 200 ms, the last"); }, 20000))
            << wizard->getStatusText();

        // The run has stopped; the wizard shows the stall and offers RETRY.
        EXPECT_EQ (wizard->getState(), WizardState::stalled);
        auto& mainButton = findButton (*wizard, "mainButton");
        ASSERT_TRUE (tickUntil ([&] { return mainButton.isVisible(); }));
        EXPECT_EQ (mainButton.getButtonText(), "RETRY");

        // The unit answers again; RETRY replaces the stalled connection with a working one.
        simunit::configure (simunit::Config {});
        clickAndWatch ([this] { return statusIs ("Connecting..."); });
        EXPECT_FALSE (mainButton.isVisible());
        EXPECT_EQ (wizard->getProgress(), -1.0);

        ASSERT_TRUE (tickUntil ([] { return simunit::summary().requestsFor (simunit::Command::writeRecords) >= 10; }))
            << wizard->getStatusText();
        EXPECT_EQ (simunit::summary().opens, 1u);
        EXPECT_EQ (simunit::summary().totalViolations(), 0u);
    }

    TEST_F (UpdateRun, WhileAnotherCopyHoldsTheUnitNothingIsSentAndRetryAfterItHasGoneUpdates)
    {
        OtherCopy other;
        ASSERT_EQ (other.answer, "held");

        // The worker must have met the other copy's lock before that copy goes.
        auto* first = startUpdateTickedByHand (simunit::Config {});
        EXPECT_EQ (first->getUnitSearch(), UnitSearch::inUse);

        for (int tick = 0; tick < 40; ++tick)
            first->tick();

        EXPECT_EQ (wizard->getState(), WizardState::updateRetry);
        auto unit = simunit::summary();
        EXPECT_EQ (unit.opens, 0u) << "the unit is left to the other copy";
        EXPECT_EQ (unit.requestsFor (simunit::Command::identify) + unit.requestsFor (simunit::Command::erase), 0u);

        other.crash();
        clickAndWatch ([this] { return wizard->getState() == WizardState::updating; });   // RETRY
        ASSERT_TRUE (runUntil ([this] {
            if (auto* connection = wizard->getBootLoader())
                connection->tick();
            return wizard->getState() != WizardState::updating;
        },
                               wholeRunTimeoutMs))
            << wizard->getStatusText();

        EXPECT_EQ (wizard->getState(), WizardState::upToDate);
        unit = simunit::summary();
        EXPECT_EQ (unit.opens, 1u);
        EXPECT_EQ (unit.totalViolations(), 0u) << simunit::summaryText();
        EXPECT_TRUE (simunit::flash() == parseImage (BinaryData::VH_OC_firmware_1_91_hex, BinaryData::VH_OC_firmware_1_91_hexSize).flash);
    }

    TEST_F (UpdateRun, ACorruptAnswerIsRetriedAfterItsTimeOut)
    {
        simunit::Config config;
        config.faultsFor (simunit::Command::erase).corruptAnswer = 1;
        startUpdate (config);

        ASSERT_TRUE (runUntil ([] { return simunit::summary().requestsFor (simunit::Command::writeRecords) >= 1; }, 20000))
            << wizard->getStatusText();
        const auto unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (simunit::Command::erase), 2u);
        EXPECT_EQ (unit.answersCorrupted, 1u);
        EXPECT_FALSE (observation.statusLines.joinIntoString ("|").contains (noResponseLine));
    }

    TEST_F (UpdateRun, DestroyingTheWizardMidProgrammingStopsTheWorkerWhichClosesTheUnit)
    {
        startUpdate (simunit::Config {});
        ASSERT_TRUE (runUntil ([] { return simunit::summary().requestsFor (simunit::Command::writeRecords) >= 20; }, 20000));

        // The wizard goes at once; its worker comes out of the call it is in and closes the unit.
        const auto turn = wizard->getHidapiTurn();
        wizard = nullptr;
        const auto atTheStop = simunit::summary().requestsFor (simunit::Command::writeRecords);
        ASSERT_TRUE (turn->waitForWorkers (LeftWorkers::patienceMs)) << "the worker never came out";

        const auto stopped = simunit::summary();
        EXPECT_EQ (stopped.opens, 1u);
        EXPECT_EQ (stopped.closes, 1u) << "the worker closes the unit on its way out";
        EXPECT_LE (stopped.requestsFor (simunit::Command::writeRecords), atTheStop + 1)
            << "nothing is sent after destruction but a write already under way";
    }

    TEST_F (UpdateRun, AnUnpluggedUnitEndsTheRunAtOnceAndIsUpdatedWhenPluggedInAgain)
    {
        simunit::Config config;
        config.unplugAfterPrograms = 5;
        startUpdate (config);

        ASSERT_TRUE (runUntil ([this] { return wizard->getState() == WizardState::updateRetry; }, 30000)) << wizard->getStatusText();
        const auto text = wizard->getStatusText();
        EXPECT_TRUE (text.contains ("The unit was disconnected; it is still in update mode with its bootloader: plug it in again and press RETRY.")) << text;
        EXPECT_EQ (findButton (*wizard, "mainButton").getButtonText(), "RETRY");
        EXPECT_FALSE (observation.statusLines.contains ("There was no response from device")) << "a gone unit is not one that stopped answering";

        // The first call that found the unit gone ended the run: nothing was tried again.
        const auto gone = simunit::summary();
        EXPECT_EQ (gone.failedWrites + gone.failedReads, 1u);
        ASSERT_TRUE (pumpUntil ([this] { return workerHasLeftHidapi(); }, 5000));

        // Plugged in again, it arrives anew on the RETRY screen, which updates it by itself.
        simunit::reconnect();
        ASSERT_TRUE (runUntil ([this] { return wizard->getState() == WizardState::upToDate; }, wholeRunTimeoutMs)) << wizard->getStatusText();
        EXPECT_TRUE (simunit::flash() == parseImage (BinaryData::VH_OC_firmware_1_91_hex, BinaryData::VH_OC_firmware_1_91_hexSize).flash);
    }

    //==============================================================================
    struct FailureCase
    {
        const char* name;
        std::function<void (simunit::Config&)> arrange;
        bool otherCopy;
        const char* saysWhy;   // what the retry screen's last line must hold
    };

    void PrintTo (const FailureCase& c, std::ostream* os) { *os << c.name; }

    class RetryReasons : public UpdateRun,
                         public ::testing::WithParamInterface<FailureCase>
    {};

    TEST_P (RetryReasons, TheRetryScreenSaysWhichCaseStoppedTheUpdateAndWhatToDo)
    {
        const auto& c = GetParam();
        std::unique_ptr<OtherCopy> other;

        if (c.otherCopy)
        {
            other = std::make_unique<OtherCopy>();
            ASSERT_EQ (other->answer, "held");
        }

        simunit::Config config;
        c.arrange (config);
        startUpdateTickedByHand (config);
        ASSERT_TRUE (runUntil ([this] {
            wizard->getBootLoader()->tick();
            return wizard->getState() != WizardState::updating;
        },
                               20000));

        EXPECT_EQ (wizard->getState(), WizardState::updateRetry);
        const auto text = wizard->getStatusText();
        EXPECT_TRUE (text.startsWith (getScreenText (WizardState::updateRetry))) << text;
        EXPECT_EQ (simunit::summary().erases, 0u);

        // The reason, then where the run's record is, which ends as the screen says.
        const auto record = wizard->getBootLoader()->getRecordFile();
        ASSERT_TRUE (text.endsWith ("\n\n" + describeRecord (record))) << text;
        const auto reason = text.upToLastOccurrenceOf ("\n\n", false, false).fromLastOccurrenceOf ("\n", false, false);
        EXPECT_TRUE (reason.contains (c.saysWhy)) << reason;
        EXPECT_TRUE (runUntil ([&] { return record.loadFileAsString().fromLastOccurrenceOf (" end ", false, false).contains (c.saysWhy); }, 20000))
            << record.loadFileAsString();
    }

    const FailureCase failureCases[] = {
        { "noUnit", [] (auto& c) { c.unitPresent = false; }, false, "No unit in update mode was found" },
        { "notOpenable", [] (auto& c) { c.openFails = true; }, false, "udev rule" },
        { "inUse", [] (auto&) {}, true, "Another copy of Quelbrin" },
        { "unsupportedModel", [] (auto& c) { c.model = { 4, 2 }; }, false, "model 4.2" },
    };

    INSTANTIATE_TEST_SUITE_P (Wizard, RetryReasons, ::testing::ValuesIn (failureCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    // The check is a step of its own: from the last program answer to the verdict the screen
    // says the unit is being checked, and the bar, all sent, is striped as the unit works.
    TEST_F (UpdateRun, ARetriedCheckShowsItsOwnLineAndAStripedBar)
    {
        simunit::Config config;
        config.faultsFor (simunit::Command::readChecksum).holdRequest = 1;   // busy until released: the request goes out again
        startUpdate (config);

        const auto checks = [] { return simunit::summary().requestsFor (simunit::Command::readChecksum); };
        ASSERT_TRUE (runUntil ([&] { return checks() >= 2; }, wholeRunTimeoutMs)) << wizard->getStatusText();

        for (int look = 0; look < 2; ++look)   // as the panel shows it, and again after its next frame
        {
            EXPECT_EQ (statusLine(), UpdateProtocol::checkingLine) << wizard->getStatusText();
            EXPECT_TRUE (wizard->getStatusText().endsWith (cautionLine)) << "the unit is still at stake";
            EXPECT_EQ (wizard->getProgress(), 1.0);
            EXPECT_TRUE (pumpUntil ([this] { return barPaintsStripes (*wizard); }, 5000));
            ASSERT_TRUE (pumpUntilAtRest (*wizard));
        }

        simunit::release();
        ASSERT_TRUE (runUntil ([this] { return wizard->getState() == WizardState::upToDate; }, wholeRunTimeoutMs)) << wizard->getStatusText();
    }

    //==============================================================================
    /** The embedded images, the Ostrel one with the figure the simulated unit answers once it
        holds that image: the CRC of its own bytes, as the unit stores them as sent. */
    FirmwareImages withOstrelFigure()
    {
        auto images = FirmwareImages::embedded();
        images.ostrel.deviceCrc = 0x1AC7;
        return images;
    }

    TEST_F (UpdateRun, AFlashThatDoesNotMatchItsFigureIsNeverStartedAndRetryWritesItRightOnceTheFaultHasGone)
    {
        const auto image = parseImage (BinaryData::VH_OC_firmware_1_91_hex, BinaryData::VH_OC_firmware_1_91_hexSize);
        simunit::Config config;
        config.flashFault = { 0x1d00a000, 0x10 };   // one bit of a byte the image writes
        startUpdate (config, withOstrelFigure());
        listen();

        ASSERT_TRUE (runUntil ([this] { return wizard->getState() != WizardState::updating; }, wholeRunTimeoutMs)) << wizard->getStatusText();
        expectEndingScreen (WizardState::verificationFailed, "RETRY", BootLoader::verificationFailedLine);
        EXPECT_TRUE (wizard->hasBootLoader()) << "the connection stays until RETRY";
        ASSERT_TRUE (runUntil ([this] { return workerHasLeftHidapi(); }, 10000)) << "the ended run closes the unit";

        auto unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (simunit::Command::readChecksum), 1u);
        EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 0u) << "a wrong flash is never started";
        EXPECT_EQ (unit.state, simunit::UnitState::updateMode);
        const auto record = wizard->getBootLoader()->getRecordFile();
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::verificationFailed) + "\n\n" + describeRecord (record))
            << "no later answer replaces the text, and the last line says where the run's record is";
        EXPECT_TRUE (runUntil ([&] { return record.loadFileAsString().contains (" checksum image 0x1AC7, device 0x1AC7, answered 0x"); }, 20000))
            << record.loadFileAsString().getLastCharacters (300);

        // RETRY runs the whole update again: identify, erase, program, verify, start.
        simunit::repairFlash();
        clickAndWatch ([this] { return statusIs ("Connecting..."); });
        EXPECT_EQ (wizard->getProgress(), -1.0);
        ASSERT_TRUE (runUntil ([this] { return wizard->getState() == WizardState::upToDate; }, wholeRunTimeoutMs)) << wizard->getStatusText();
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::upToDate));

        unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (simunit::Command::identify), 2u);
        EXPECT_EQ (unit.erases, 2u);
        EXPECT_EQ (unit.requestsFor (simunit::Command::readChecksum), 2u);
        EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 1u);
        EXPECT_TRUE (simunit::flash() == image.flash);
    }

    TEST_F (UpdateRun, AStartRequestThatNeverReachesTheUnitEndsTheRunAndSaysToTurnTheCompressorOffAndOn)
    {
        const auto image = parseImage (BinaryData::VH_OC_firmware_1_91_hex, BinaryData::VH_OC_firmware_1_91_hexSize);
        simunit::Config config;
        config.faultsFor (simunit::Command::readChecksum).unplugAfter = 1;   // pulled out right after it answered the check
        startUpdate (config);
        listen();

        ASSERT_TRUE (runUntil ([this] { return wizard->getState() != WizardState::updating; }, wholeRunTimeoutMs)) << wizard->getStatusText();
        expectEndingScreen (WizardState::notStarted, "CLOSE", BootLoader::startNotWrittenLine);
        const auto record = recordNamedBy (wizard->getStatusText());
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::notStarted, UpdateCheck::verified) + "\n\n" + describeRecord (record));
        EXPECT_TRUE (record.loadFileAsString().contains (" end the start request could not be written; verified")) << "closed with its connection";
        EXPECT_FALSE (wizard->hasBootLoader()) << "startNotWritten destroys the connection";

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.state, simunit::UnitState::unplugged);
        EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 0u);
        EXPECT_EQ (unit.failedWrites, 1u) << "the start request, once: it is never answered, so never sent again";
        EXPECT_EQ (unit.closes, 1u);
        EXPECT_TRUE (simunit::flash() == image.flash) << "what the screen says is on the unit";
    }

    /** A unit that deciphers what it writes, as a real one does, with and without a wrong bit:
        with no figure for it, it is started and never called verified nor refused; with the
        maker's figure it is verified when right and refused when not. */
    struct DecipheringCase
    {
        const char* name;
        uint8_t model;
        bool stuckBit;
        bool figure;
        WizardState ending;
        const char* lastLine;   // under the screen's own text; null: none
    };

    void PrintTo (const DecipheringCase& c, std::ostream* os) { *os << c.name; }

    class DecipheringUnit : public UpdateRun,
                            public ::testing::WithParamInterface<DecipheringCase>
    {};

    /** What the simulated unit stores for value at address when it deciphers: its README's transform. */
    uint8_t decipheredBySimulatedUnit (uint8_t value, uint32_t address)
    {
        return (uint8_t) (value ^ (uint8_t) ((uint32_t) (address * 0x9e3779b1u) >> 24) ^ 0x5a);
    }

    /** The maker's figure for a unit that deciphers: the CRC of what a right write leaves there. */
    uint16_t deviceFigureOf (const Image& image)
    {
        std::map<uint32_t, uint8_t> written;

        for (const auto& [address, value] : image.flash)
            if (address < 0x1fc00000)
                written[address] = decipheredBySimulatedUnit (value, address);

        std::vector<uint8_t> span (written.rbegin()->first - written.begin()->first + 1, 0xff);

        for (const auto& [address, value] : written)
            span[address - written.begin()->first] = value;

        return intest::crcXmodem (span);
    }

    TEST_P (DecipheringUnit, IsProvenOnlyByItsFigureAndNeverRefusedWithoutOne)
    {
        const auto& c = GetParam();
        const bool ostrel = c.model == 4;
        const auto image = ostrel ? parseImage (BinaryData::VH_OC_firmware_1_91_hex, BinaryData::VH_OC_firmware_1_91_hexSize)
                                  : parseImage (BinaryData::VH_TC_firmware_1_81_hex, BinaryData::VH_TC_firmware_1_81_hexSize);
        simunit::Config config;
        config.model = { c.model, 1 };
        config.deciphers = true;

        if (c.stuckBit)
            config.flashFault = { 0x1d00a000, 0x10 };

        auto images = FirmwareImages::embedded();

        if (c.figure)
            (ostrel ? images.ostrel : images.tarvik).deviceCrc = deviceFigureOf (image);

        startUpdate (config, images);
        ASSERT_TRUE (runUntil ([this] { return wizard->getState() != WizardState::updating; }, wholeRunTimeoutMs)) << wizard->getStatusText();
        ASSERT_EQ (wizard->getState(), c.ending) << wizard->getStatusText();

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.totalViolations(), 0u) << simunit::summaryText();

        if (c.ending == WizardState::upToDate)
        {
            EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::upToDate) + (c.lastLine != nullptr ? juce::String ("\n\n") + c.lastLine : juce::String()));
            EXPECT_EQ (unit.state, simunit::UnitState::application);
        }
        else
        {
            EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 0u);
            EXPECT_EQ (unit.state, simunit::UnitState::updateMode);
        }
    }

    const DecipheringCase decipheringCases[] = {
        { "ostrel", 4, false, false, WizardState::upToDate, BootLoader::uncheckedLine },
        { "tarvik", 5, false, false, WizardState::upToDate, BootLoader::uncheckedLine },
        { "ostrelWithAWrongBit", 4, true, false, WizardState::upToDate, BootLoader::uncheckedLine },
        { "ostrelWithItsFigure", 4, false, true, WizardState::upToDate, nullptr },
        { "tarvikWithItsFigure", 5, false, true, WizardState::upToDate, nullptr },
        { "ostrelWithItsFigureAndAWrongBit", 4, true, true, WizardState::verificationFailed, nullptr },
    };

    INSTANTIATE_TEST_SUITE_P (Wizard, DecipheringUnit, ::testing::ValuesIn (decipheringCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (UpdateRun, AUnitThatNeverAnswersTheCheckIsStartedAndTheScreenSaysItIsUnverified)
    {
        simunit::Config config;
        config.faultsFor (simunit::Command::readChecksum).neverAnswer = true;
        startUpdate (config);

        ASSERT_TRUE (runUntil ([this] { return wizard->getState() == WizardState::upToDate; }, wholeRunTimeoutMs)) << wizard->getStatusText();
        EXPECT_EQ (wizard->getStatusText(), getScreenText (WizardState::upToDate) + "\n\n" + BootLoader::unverifiedLine);
        EXPECT_FALSE (observation.statusLines.joinIntoString ("|").contains (noResponseLine)) << "a unit without the check is no failure";

        const auto unit = simunit::summary();
        EXPECT_EQ (unit.requestsFor (simunit::Command::readChecksum), 3u) << "every attempt was made";
        EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 1u);
        EXPECT_EQ (unit.state, simunit::UnitState::application);
    }

    //==============================================================================
    struct ChecksumAnswer
    {
        const char* name;
        uint8_t a, b;
        const char* statusLine;
    };

    void PrintTo (const ChecksumAnswer& answer, std::ostream* os) { *os << answer.name; }

    class ChecksumAnswers : public UpdateRun,
                            public ::testing::WithParamInterface<ChecksumAnswer>
    {};

    TEST_P (ChecksumAnswers, ShowAsSignedPairAndLeaveThePendingRequestItsAttempts)
    {
        // The identify request is left unanswered so that the connection waits, retrying.
        simunit::Config config;
        config.faultsFor (simunit::Command::identify).neverAnswer = true;
        startUpdate (config);
        ASSERT_TRUE (runUntil ([this] { return statusIs ("Checking device..."); }, 5000));

        simunit::sendAnswer ({ (uint8_t) simunit::Command::readChecksum, GetParam().a, GetParam().b });
        ASSERT_TRUE (runUntil ([this] { return statusIs (GetParam().statusLine); }, 10000)) << wizard->getStatusText();

        // Nothing asked for it, so it answers nothing: the identify request keeps being tried.
        const auto identifies = simunit::summary().requestsFor (simunit::Command::identify);
        EXPECT_TRUE (runUntil ([&] { return simunit::summary().requestsFor (simunit::Command::identify) > identifies; }, 10000));
        EXPECT_EQ (wizard->getState(), WizardState::updating);
    }

    const ChecksumAnswer checksumAnswers[] = {
        { "mixedSigns", 0x12, 0xfe, "CRC: 18.-2" },
        { "extremes", 0x80, 0x7f, "CRC: -128.127" },
        { "zeros", 0x00, 0x00, "Verification passed successfully" },
    };

    INSTANTIATE_TEST_SUITE_P (Checksums, ChecksumAnswers, ::testing::ValuesIn (checksumAnswers),
                              [] (const auto& info) { return std::string (info.param.name); });
}
