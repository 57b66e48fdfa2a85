/*
 * Drives the update engine through whole runs against a scripted unit, showing that a faulty image
 * is refused before anything is erased and that a good one is written and started. runWith steps
 * the protocol and the unit together and gathers the events, and endingOf then picks the event
 * that closed the run. The unit tallies requests by command code, so the tests can tell what
 * reached it as well as what was reported. Its clock moves only inside read, so time-outs pass
 * without real waiting.
 */
#include "bootloader/core/RunStep.h"
#include "tests/support/RequestFrames.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace
{
    // A short image the unit takes whole: two data records at 0x1D000000, then the end.
    const std::string goodImage = ":020000041D00DD\n"
                                  ":0400000001020304F2\n"
                                  ":0400040005060708DE\n"
                                  ":00000001FF\n";

    /** A unit of model 4.1 that answers every request at once, and counts what it was sent. */
    class AnsweringUnit final : public UnitPort
    {
    public:
        uint32_t nowMs() override { return now; }

        WriteOutcome write (const uint8_t* bytes, uint16_t length) override
        {
            const auto request = RequestFrames::decodeRequest (bytes, length);

            // An undecodable frame has no code to index by; it is neither counted nor answered, so
            // the engine sees only silence.
            if (request.empty())
                return WriteOutcome::written;

            ++requests[request[0]];

            if (request[0] == (uint8_t) BootCommand::identify)
                answers.push_back (RequestFrames::framedAnswer ({ request[0], 4, 1 }));
            else if (request[0] != (uint8_t) BootCommand::startApplication)
                answers.push_back (RequestFrames::framedAnswer ({ request[0] }));

            return WriteOutcome::written;
        }

        int read (uint8_t* buffer, size_t capacity, uint32_t waitMs) override
        {
            // The full wait passes even when an answer is queued; without this step an unanswered
            // request would never time out.
            now += waitMs;

            if (answers.empty())
                return 0;

            // Copied, not referenced, because pop_front destroys the queued element.
            const auto answer = answers.front();
            answers.pop_front();
            const auto count = std::min (capacity, answer.size());
            std::copy_n (answer.begin(), count, buffer);
            return (int) count;
        }

        uint32_t now = 0;
        int requests[8] {};
        std::deque<RequestFrames::Bytes> answers;
    };

    struct Run
    {
        std::vector<RunEvent> events;
        AnsweringUnit unit;
    };

    Run runWith (const std::string& ostrelImage)
    {
        Run run;
        // The unit answers as model 4.1, which selects the first image, so the second can stay
        // empty. The name given here is the one the refusal must quote.
        FirmwareImages images { { ostrelImage.data(), ostrelImage.size(), std::nullopt, "ostrel.hex" }, { nullptr, 0, std::nullopt } };
        UpdateProtocol protocol (images, {});
        protocol.unitOpened (run.unit.nowMs());

        // A bounded drive: a run that never ends fails the test rather than hang it.
        for (int step = 0; step < 1000 && RunStep::take (protocol, run.unit) != RunStep::Outcome::ended; ++step)
            for (auto& event : protocol.takeEvents())
                run.events.push_back (event);

        // The step that ends the run leaves the loop before its body, so that step's events, the
        // ending among them, are still to be taken.
        for (auto& event : protocol.takeEvents())
            run.events.push_back (event);

        return run;
    }

    // The pointer reaches into run.events, so the Run must outlive it unchanged.
    const RunEvent* endingOf (const Run& run)
    {
        for (const auto& event : run.events)
            if (event.isEnding())
                return &event;

        return nullptr;
    }

    struct Case
    {
        const char* name;
        std::string image;
        const char* line;   // what the refusal names
    };

    void PrintTo (const Case& c, std::ostream* os) { *os << c.name; }

    // Each image has one fault only. In badChecksum the bytes sum to 0x0E, which needs F2, not F3;
    // in aByteWrittenTwice the checksums hold, but offsets 0 to 3 and 2 to 5 overlap, first at 2.
    const Case cases[] = {
        { "badChecksum", ":020000041D00DD\n:0400000001020304F3\n:00000001FF\n", "line 2: its checksum does not add up" },
        { "notAHexDigit", ":020000041D00DD\n:0400000001G20304F2\n:00000001FF\n", "line 2: 'G' is not a hex digit" },
        { "aByteWrittenTwice", ":020000041D00DD\n:0400000001020304F2\n:0400020005060708E0\n:00000001FF\n", "line 3: it writes 0x1D000002 again" },
    };

    class ABadImage : public ::testing::TestWithParam<Case> {};

    TEST_P (ABadImage, IsRefusedBeforeTheEraseWithItsLineNamed)
    {
        const auto run = runWith (GetParam().image);
        const auto* ending = endingOf (run);

        ASSERT_NE (ending, nullptr);
        EXPECT_EQ (ending->kind, RunEvent::Kind::imageRefused);
        EXPECT_TRUE (ending->line.contains ("ostrel.hex")) << ending->line;
        EXPECT_TRUE (ending->line.contains (GetParam().line)) << ending->line;
        EXPECT_EQ (run.unit.requests[(int) BootCommand::erase], 0);
        EXPECT_EQ (run.unit.requests[(int) BootCommand::writeRecords], 0);
        EXPECT_EQ (&run.events.back(), ending) << "the ending is the run's last event";
    }

    INSTANTIATE_TEST_SUITE_P (Images, ABadImage, ::testing::ValuesIn (cases), [] (const auto& info) { return std::string (info.param.name); });

    TEST (AGoodImage, IsWrittenAndStarted)
    {
        const auto run = runWith (goodImage);
        const auto* ending = endingOf (run);

        ASSERT_NE (ending, nullptr);
        // The unit answers the checksum request with its code alone, so finished here does not
        // mean verified.
        EXPECT_EQ (ending->kind, RunEvent::Kind::finished);
        EXPECT_EQ (run.unit.requests[(int) BootCommand::erase], 1);
        // Four lines go two to a request: the base with the first data, then the second data with
        // the end record.
        EXPECT_EQ (run.unit.requests[(int) BootCommand::writeRecords], 2);
    }
}
