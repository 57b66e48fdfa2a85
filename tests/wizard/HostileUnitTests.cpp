// A broken or malicious unit, and a slow one, through the real wizard and connection: the
// application stays responsive, writes nothing it should not, and ends as it should.

#include "WizardTestSupport.h"

#include "simulator/SimulatedUnit.h"
#include "tests/support/IntelHex.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{
    // A stall needs every identify attempt: 30 of 200 ms.
    constexpr int stallTimeoutMs = 20000;
    // The message loop must never stop for this long: the hang a test is looking for.
    constexpr double longestSilenceMs = 1000.0;

    /** Counts the message loop's timer ticks and the longest silence between two. */
    class Heartbeat final : private juce::Timer
    {
    public:
        Heartbeat() { startTimer (intervalMs); }
        ~Heartbeat() override { stopTimer(); }

        int ticks() const { return tickCount; }
        double longestGapMs() const { return longestGap; }

    private:
        // JUCE calls this on the message thread, so whatever blocks the loop also delays the tick
        // and shows up as a gap between two ticks.
        void timerCallback() override
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();

            // The first tick has no earlier one to measure from. A silence still going on is not
            // counted until the next tick ends it.
            if (tickCount++ > 0)
                longestGap = std::max (longestGap, now - lastTick);

            lastTick = now;
        }

        static constexpr int intervalMs = 20;
        int tickCount = 0;
        double lastTick = 0, longestGap = 0;
    };

    enum class Ending
    {
        upToDate,    // the unit holds the image and the wizard says so
        retry,       // connectionFailed: the retry screen, nothing erased
        noResponse   // the stalled screen with RETRY offered, nothing erased
    };

    // One row of the table: set() changes a default configuration, ending picks the branch of
    // expectEnding(), and alsoCheck sees the unit's counters after the run.
    struct HostileCase
    {
        const char* name;
        std::function<void (simunit::Config&)> set;
        Ending ending;
        // Left empty by rows that need no further check; the test looks before it calls, since
        // calling an empty std::function throws.
        std::function<void (const simunit::Summary&)> alsoCheck = nullptr;
    };

    // GoogleTest finds this by argument-dependent lookup and prints the name where it would
    // otherwise dump the bytes of the struct.
    void PrintTo (const HostileCase& c, std::ostream* os) { *os << c.name; }

    class HostileUnit : public ::testing::TestWithParam<HostileCase>
    {
    protected:
        // GoogleTest runs this after a failed ASSERT_ too, so a case that broke off early still
        // checks its workers.
        void TearDown() override
        {
            EXPECT_TRUE (letTheWizardGo (wizard)) << "a connection's worker never came out";
        }

        void startUpdate (const simunit::Config& config)
        {
            simunit::configure (config);
            wizard = makeWizard();
            click (findButton (*wizard, "mainButton"));   // START
            click (findButton (*wizard, "mainButton"));   // NEXT
            // Which state follows is left to expectEnding(); here it matters that NEXT was taken.
            // A failed ASSERT_ returns from this helper, not from the test.
            ASSERT_NE (wizard->getState(), WizardState::enterUpdateMode);
        }

        // Waits until the wizard leaves the updating state, then compares its screen with what the
        // unit itself counted.
        void expectEnding (Ending ending)
        {
            switch (ending)
            {
                case Ending::upToDate:
                    ASSERT_TRUE (pumpUntil ([this] { return wizard->getState() != WizardState::updating; }, wholeRunTimeoutMs))
                        << wizard->getStatusText().toStdString();
                    EXPECT_EQ (wizard->getState(), WizardState::upToDate);
                    EXPECT_EQ (simunit::summary().state, simunit::UnitState::application);
                    break;

                case Ending::retry:
                    ASSERT_TRUE (pumpUntil ([this] { return wizard->getState() != WizardState::updating; }, stallTimeoutMs))
                        << wizard->getStatusText().toStdString();
                    EXPECT_EQ (wizard->getState(), WizardState::updateRetry);
                    expectNothingWritten();
                    break;

                case Ending::noResponse:
                    // 30 attempts of 200 ms make 6 s, so a stall shows well inside the 20 s
                    // allowed here.
                    ASSERT_TRUE (pumpUntil ([this] { return wizard->getState() != WizardState::updating; }, stallTimeoutMs))
                        << wizard->getStatusText().toStdString();
                    EXPECT_EQ (wizard->getState(), WizardState::stalled);
                    EXPECT_TRUE (saysNoResponse (wizard->getStatusText())) << wizard->getStatusText().toStdString();
                    // The caption alone would not prove that RETRY is offered, because a hidden
                    // button keeps its text.
                    EXPECT_TRUE (findButton (*wizard, "mainButton").isVisible());
                    EXPECT_EQ (findButton (*wizard, "mainButton").getButtonText(), "RETRY");
                    expectNothingWritten();
                    break;
            }

            // Still alive afterwards: the loop goes on ticking.
            const auto ticks = heartbeat.ticks();
            // Waiting for one more tick also closes the current gap, so a freeze just before this
            // point is part of longestGapMs().
            EXPECT_TRUE (pumpUntil ([&] { return heartbeat.ticks() > ticks; }, 10000));
            EXPECT_LT (heartbeat.longestGapMs(), longestSilenceMs);
        }

        static void expectNothingWritten()
        {
            // One copy of the summary serves all three checks, so they speak of the same moment.
            const auto unit = simunit::summary();
            EXPECT_EQ (unit.erases, 0u);
            EXPECT_EQ (unit.requestsFor (simunit::Command::writeRecords), 0u);
            EXPECT_EQ (unit.requestsFor (simunit::Command::startApplication), 0u);
        }

        /** The unit ends holding the image, and took each record of it once, except that the
            first pair may come twice (a program request retried while the unit was busy). */
        static void expectImageWritten (const testhex::Image& image)
        {
            EXPECT_TRUE (simunit::flash() == image.flash);

            std::vector<std::vector<uint8_t>> sent;

            for (const auto& record : image.records)
                sent.push_back (record.bytes);

            auto received = simunit::records();

            // With A B C D sent, a retried first request gives A B A B C D: two records more, and
            // the third and fourth equal A B, so the first two are dropped and the rest must
            // match. A B C D C D fails the comparison at the third record, stays as it is and
            // fails the test.
            if (received.size() == sent.size() + 2 && std::equal (sent.begin(), sent.begin() + 2, received.begin() + 2))
                received.erase (received.begin(), received.begin() + 2);

            EXPECT_TRUE (received == sent) << "each record once, the first pair at most twice";
        }

        // Declared before the wizard, so it is ticking before the wizard is made and is destroyed
        // after it.
        Heartbeat heartbeat;
        std::unique_ptr<MainContentComponent> wizard;
    };

    const testhex::Image& ostrelImage()
    {
        // Parsed on the first call and shared by later ones; the reference stays valid until the
        // program ends.
        static const auto image = testhex::read ({ BinaryData::VH_OC_firmware_1_91_hex, (size_t) BinaryData::VH_OC_firmware_1_91_hexSize });
        return image;
    }

    TEST_P (HostileUnit, LeavesTheApplicationResponsiveAndEndsAsItShould)
    {
        simunit::Config config;
        GetParam().set (config);
        startUpdate (config);
        expectEnding (GetParam().ending);

        if (GetParam().ending == Ending::upToDate)
            expectImageWritten (ostrelImage());

        if (GetParam().alsoCheck)
            GetParam().alsoCheck (simunit::summary());
    }

    using Command = simunit::Command;

    // An identify answer is normally 3 bytes, the code and two of data: 250 extra make 253, -1
    // leaves one data byte and -2 the code alone.
    const HostileCase hostileCases[] = {
        { "reportsWithoutEot", [] (auto& c) { c.answersWithoutEot = true; }, Ending::noResponse },
        { "bodiesOf253BytesAndMore", [] (auto& c) { c.faultsFor (Command::identify).extraBytes = 250; }, Ending::noResponse },
        { "readsOf100Bytes", [] (auto& c) { c.readBytes = 100; }, Ending::noResponse },
        { "readsOf245Bytes", [] (auto& c) { c.readBytes = 245; }, Ending::noResponse },
        { "identifyMissingADataByte", [] (auto& c) { c.faultsFor (Command::identify).extraBytes = -1; }, Ending::retry },
        { "identifyWithTheCodeAlone", [] (auto& c) { c.faultsFor (Command::identify).extraBytes = -2; }, Ending::retry },
        { "extraDataBytesInEveryAnswer", [] (auto& c) {
             // Surplus bytes behind the expected data must do no harm: the identify answer grows
             // from 3 bytes to 6 and the run still completes.
             for (auto command : { Command::identify, Command::erase, Command::writeRecords })
                 c.faultsFor (command).extraBytes = 3;
         },
          Ending::upToDate },
        { "floodOfUnsolicitedAnswers", [] (auto& c) { c.floodAnswers = 2; }, Ending::upToDate, [] (const auto& unit) {
             // The lower bound proves that the flood took place; without it the single erase would
             // say little.
             EXPECT_GT (unit.answersUnsolicited, 7000u);
             EXPECT_EQ (unit.erases, 1u); } },
        // Both identify attempts are answered, the second naming another model: the first counts.
        { "identityChangesToAnotherModel", [] (auto& c) {
             // An identify attempt lasts 200 ms and the answer takes 250, so a second request is
             // out before the first answer arrives. That is how one run gets two identities.
             c.modelSequence = { { 4, 1 }, { 5, 1 } };
             c.faultsFor (Command::identify).busyMs = 250; }, Ending::upToDate, [] (const auto& unit) {
              EXPECT_EQ (unit.requestsFor (Command::identify), 2u);
              EXPECT_EQ (unit.erases, 1u); } },
        { "identityChangesToASupportedOne", [] (auto& c) {
             // The reverse order: the first identity is refused, and the supported one that
             // follows must not rescue the run.
             c.modelSequence = { { 4, 2 }, { 4, 1 } };
             c.faultsFor (Command::identify).busyMs = 250;
         },
          Ending::retry },
        // Answers that answer nothing: a retried identify, a retried erase.
        { "identifyAnsweredAfter250ms", [] (auto& c) { c.faultsFor (Command::identify).busyMs = 250; }, Ending::upToDate, [] (const auto& unit) {
             EXPECT_EQ (unit.requestsFor (Command::identify), 2u);
             EXPECT_EQ (unit.erases, 1u) << "the late identify answer sends no second erase"; } },
        { "eraseTaking5500ms", [] (auto& c) { c.faultsFor (Command::erase).busyMs = 5500; }, Ending::upToDate, [] (const auto& unit) {
             EXPECT_EQ (unit.erases, 2u) << "the erase outlasted its 5 s time-out and was retried";
             // A lower bound, because the number of identify requests depends on how long the
             // second erase keeps the unit busy.
             EXPECT_GE (unit.requestsFor (Command::identify), 2u) << "an identify request waited out the second erase";
             // Stricter than expectImageWritten(), which lets the first pair come twice: one
             // repeated request would make 3740.
             EXPECT_EQ (unit.requestsFor (Command::writeRecords), 3739u) << "so no program request had to go twice"; } },
    };

    // The row's name becomes the end of the test's name, so it must be unique and hold just
    // letters, digits and underscores.
    INSTANTIATE_TEST_SUITE_P (Wizard, HostileUnit, ::testing::ValuesIn (hostileCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
