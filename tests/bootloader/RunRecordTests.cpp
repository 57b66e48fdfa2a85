/*
 * Checks the text record of an update run: its lines and their order, its file name, which older
 * records are kept, and what happens when its file cannot be written. The main fixture sets up the
 * simulated unit, then creates a connection, whose construction starts the run; a worker talks to
 * the unit while the test thread ticks the connection and polls for results. A test has to ask the
 * connection for its record file while the connection still exists, then drop the connection and
 * read the lines. Other tests drive the run through a thread of its own or use the record class
 * directly. The last group needs no run: it asks beforehand why a chosen log file could not be
 * written.
 */
#include "bootloader/BootLoader.h"
#include "simulator/SimulatedUnit.h"
#include "tests/support/HeardEvents.h"
#include "tests/support/IntelHex.h"
#include "tests/support/LeftWorkers.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OtherCopy.h"
#include "tests/support/RunThread.h"
#include "tests/support/WaitUntil.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#if ! defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

/*  The record a connection leaves of its run: written as the run goes into a folder the test
    chooses, read back as a user would send it to support. The worker runs in real time against
    the simulated unit; the clock moves only when a test moves it. */
namespace
{
    using simunit::Command;

    // An upper limit, not a delay: a wait ends as soon as its condition holds, so a large value
    // costs time only when a test fails.
    constexpr int recordWaitMs = 20000;
    // In microseconds, so a simulated erase takes 0.1 s of real time, whatever the manual clock
    // says.
    constexpr int64_t quickEraseUs = 100000;
    // Just past the erase's 5 s time-out.
    constexpr uint32_t eraseTimeOutPassedMs = 5001;

    // The condition is called again and again on the calling thread until it holds, so it may do
    // work of its own, as the ticking in tickUntilEnded does. False means the time ran out.
    bool eventually (const std::function<bool()>& condition) { return waitUntil (condition, recordWaitMs); }

    // The members' order matters: they are destroyed from the last to the first, so the connection
    // goes before the clock and the owner it was given.
    class RunRecords : public ::testing::Test
    {
    protected:
        // TemporaryFile only picks an unused name; the folder itself has to be made here, before a
        // record can go into it.
        void SetUp() override { ASSERT_TRUE (folder.getFile().createDirectory()); }
        void TearDown() override
        {
            // The connection goes before the folder is deleted, as its run and its record may
            // still be using files in there.
            connection = nullptr;
            folder.getFile().deleteRecursively();
        }

        void start (const simunit::Config& config, RecordPlace place, FirmwareImages images = FirmwareImages::embedded())
        {
            // The unit has to be set up before the connection is made: the worker starts its
            // search without any further call and would meet the unit of an earlier test.
            simunit::configure (config);
            connection = std::make_unique<BootLoader> (&owner, settingsFor (std::move (place), images));
        }

        // Settings for one connection, with the fixture's manual clock and a lock name of the
        // test's own. They are also used without start(), by tests that run an update through
        // RunThread.
        ConnectionSettings settingsFor (RecordPlace place, FirmwareImages images = FirmwareImages::embedded())
        {
            ConnectionSettings settings;
            settings.hidapiTurn = LeftWorkers::newTurn();
            settings.images = images;
            settings.clock = time.clock();
            settings.lockPrefix = privateUnitLockName();
            settings.record = std::move (place);
            return settings;
        }

        void startInFolder (const simunit::Config& config, FirmwareImages images = FirmwareImages::embedded())
        {
            start (config, inFolder (folder.getFile()), images);
        }

        static RecordPlace inFolder (const juce::File& where)
        {
            // With a folder set, the record picks its own file name there, in the run-*.txt form
            // that records() looks for. Tests that need a known path set `file` instead.
            RecordPlace place;
            place.folder = where;
            return place;
        }

        bool tickUntilEnded()
        {
            // The search's countdown runs on ticks, and a busy machine's worker may open the unit
            // after forty quick ones: the ticks wait for the search to end.
            if (! eventually ([this] { return connection->getUnitSearch() != UnitSearch::searching; }))
                return false;

            // The tick comes before the question, so each poll moves the run on and then sees its
            // effect. Ticks come from the test's own thread. Without them this wait could run out
            // although the worker had done its part.
            return eventually ([this] { connection->tick(); return owner.hasEnded(); });
        }

        /** Starts a run whose unit holds its first erase and takes one more report, and waits
            until the third erase's write is held back. The run's record; none when the run
            did not get that far. */
        juce::File runUntilTheThirdEraseIsHeldBack (simunit::Config config)
        {
            // Changes only this function's copy of the configuration. The unit keeps the first
            // erase unanswered until a test calls simunit::release(), so the time-outs below are
            // sure to happen.
            config.faultsFor (simunit::Command::erase).holdRequest = 1;
            startInFolder (config);

            if (! eventually ([] { return simunit::summary().requestsFor (simunit::Command::erase) == 1; }))
                return {};

            // Asked once the first erase has reached the unit: the search is over by then and the
            // record has its file.
            const auto file = connection->getRecordFile();
            const auto holds = [&file] (const char* text) { return eventually ([&] { return file.loadFileAsString().contains (text); }); };
            // 5001 ms is one past the limit, so the first attempt times out. The clock must not
            // move again until the second attempt is in the record, or the next advance might not
            // count against that attempt.
            time.advance (eraseTimeOutPassedMs);

            // The line break is part of the match: a second attempt that was held back would go on
            // after "6 bytes" with a comma, and would not pass here.
            if (! holds ("request erase attempt 2/3, 6 bytes\n"))
                return {};

            time.advance (eraseTimeOutPassedMs);
            return holds ("request erase attempt 3/3, 6 bytes, held back by the bus") ? file : juce::File();
        }

        /** The record's lines once the connection has gone and its record is closed. */
        juce::StringArray closedRecord (const juce::File& file)
        {
            // Dropping the connection closes the record, so the lines read next are complete.
            // Callers must fetch the file, and whatever else they need from the connection,
            // beforehand.
            connection = nullptr;
            juce::StringArray lines;
            file.readLines (lines);
            // Without this, the line break at the end of the file could leave an empty last entry,
            // and the tests that look at the last line for the ending would miss it.
            lines.removeEmptyStrings();
            return lines;
        }

        // Looks at the folder itself, not below it. The pattern also takes in the names that end
        // in "-unopened.txt", and leaves out files such as notes.txt.
        juce::Array<juce::File> records() const { return folder.getFile().findChildFiles (juce::File::findFiles, false, "run-*.txt"); }

        static simunit::Config quickUnit()
        {
            simunit::Config config;
            config.eraseUs = quickEraseUs;
            return config;
        }

        juce::TemporaryFile folder;
        RecordingOwner owner;
        ManualClock time;
        std::unique_ptr<BootLoader> connection;
    };

    /** The index of the first line from `from` on that holds `text` after its time column; -1: none. */
    int findLine (const juce::StringArray& lines, const juce::String& text, int from = 0)
    {
        // The time column may be padded, so leading blanks go first, then everything up to the
        // first space: "  5001 timeout erase" is compared as "timeout erase". A `from` of -1,
        // handed on from a search that found nothing, does no harm, since StringArray gives an
        // empty string for an index out of range.
        for (int i = from; i < lines.size(); ++i)
            if (lines[i].trimStart().fromFirstOccurrenceOf (" ", false, false).startsWith (text))
                return i;

        return -1;
    }

    // Counts lines that begin with the text after their time column, not lines that merely hold
    // it. Each search starts one past the last hit, so no line is counted twice. An empty text
    // would match every line.
    int countLines (const juce::StringArray& lines, const juce::String& text)
    {
        int count = 0;

        for (int i = findLine (lines, text); i >= 0; i = findLine (lines, text, i + 1))
            ++count;

        return count;
    }

    //==============================================================================
    TEST_F (RunRecords, AWholeRunSaysEachStepInOrderAndNothingOfTheUser)
    {
        auto config = quickUnit();
        config.path = "simunit:record:1";
        startInFolder (config);
        ASSERT_TRUE (tickUntilEnded());
        ASSERT_TRUE (owner.ending() == RunEnding::finished (UpdateCheck::verified));

        // Fetched now because closedRecord() destroys the connection it comes from.
        const auto file = connection->getRecordFile();
        const auto lines = closedRecord (file);
        // Exactly one record: the run left no second file and nothing under a temporary name of
        // the same pattern.
        ASSERT_EQ (records(), juce::Array<juce::File> { file });

        // Each in this order, whatever lies between.
        const juce::StringArray steps { "version Quelbrin ",
                                        "system " + juce::SystemStats::getOperatingSystemName(),
                                        "unit simunit:record:1",
                                        "request identify attempt 1/30, ",
                                        "answer identify (code 1)",
                                        "model 4.1",
                                        "request erase attempt 1/3, ",
                                        "answer erase (code 2)",
                                        "request program attempt 1/3, ",
                                        "answer program (code 3)",
                                        "request checksum attempt 1/3, ",
                                        "answer checksum (code 4)",
                                        "checksum image 0x1AC7, device none, answered 0x1AC7: match",   // the Ostrel image's CRC
                                        "request start attempt 1/1, ",
                                        "end up to date, started; verified" };
        int at = 0;

        for (const auto& step : steps)
        {
            // The search starts at the line found last, not after it. That is enough to prove the
            // order, because no step's text begins with another's, so one line cannot serve two
            // steps.
            at = findLine (lines, step, at);
            ASSERT_GE (at, 0) << "no \"" << step << "\" after the steps before it in:\n"
                              << lines.joinIntoString ("\n");
        }

        // `at` still holds the index of the "end" line, the last of the steps; anything written
        // after the ending would make it differ.
        EXPECT_EQ (at, lines.size() - 1) << "the ending is the last line";

        // The record hears each event once, however many drivers hand it on.
        for (const auto& once : { "unit simunit:record:1", "request identify attempt 1/30, ", "answer identify (code 1)", "model 4.1",
                                  "request erase attempt 1/3, ", "request checksum attempt 1/3, ", "checksum image ", "request start ", "end " })
            EXPECT_EQ (countLines (lines, once), 1) << once << " in:\n" << lines.joinIntoString ("\n");

        const auto unit = simunit::summary();
        // How many program requests a run needs depends on the image, so the record is compared
        // with the unit's own count instead of a fixed number.
        EXPECT_EQ ((unsigned) countLines (lines, "request program "), unit.requestsFor (Command::writeRecords));
        EXPECT_EQ ((unsigned) countLines (lines, "answer program "), unit.requestsFor (Command::writeRecords));
        // The test never moved the clock, so no request can have run out of time, however slow the
        // machine is.
        EXPECT_EQ (countLines (lines, "timeout "), 0);

        const auto text = lines.joinIntoString ("\n");
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
        EXPECT_FALSE (text.contains (home)) << "the home folder's path";
        // The name is compared with whole words, not searched for in the text: a user called
        // "star" would otherwise fail the test because of "started".
        EXPECT_FALSE (juce::StringArray::fromTokens (text, " \n/:,", {}).contains (juce::SystemStats::getLogonName())) << "the user's name";
    }

    TEST_F (RunRecords, ARepeatedRequestShowsItsTimeOutItsAttemptsAndTheBarrierAsTheyHappen)
    {
        auto config = quickUnit();
        // Only the first erase is held, so the time-out below hits the erase and not the identify
        // before it.
        config.faultsFor (Command::erase).holdRequest = 1;
        startInFolder (config);
        ASSERT_TRUE (eventually ([] { return simunit::summary().requestsFor (Command::erase) == 1; }));
        const auto file = connection->getRecordFile();

        // Written as it goes: the request the unit is busy with is in the file already.
        const auto holds = [&file] (const char* text) { return file.loadFileAsString().contains (text); };
        // The unit may count the request before the record's writer has reached the file, hence
        // the wait rather than a single look.
        EXPECT_TRUE (eventually ([&] { return holds ("request erase attempt 1/3, "); }));

        time.advance (5001);
        ASSERT_TRUE (eventually ([] { return simunit::summary().requestsFor (Command::erase) == 2; }));
        // The unit now has two erases to answer. The first answer settles the request, and the
        // second arrives with nothing left to match it.
        simunit::release();
        ASSERT_TRUE (tickUntilEnded());
        ASSERT_TRUE (owner.ending() == RunEnding::finished (UpdateCheck::verified));

        const auto lines = closedRecord (file);
        const auto timeout = findLine (lines, "timeout erase attempt 1/3 unanswered after 5000 ms, sent again");
        ASSERT_GE (timeout, 0) << lines.joinIntoString ("\n");
        // The time column comes from the manual clock. It was moved once, by 5001 ms, so the
        // number is exact and does not depend on the machine's speed.
        EXPECT_EQ (lines[timeout].trimStart().upToFirstOccurrenceOf (" ", false, false), "5001") << "milliseconds since the start";
        const auto second = findLine (lines, "request erase attempt 2/3, ", timeout);
        // Searching from `second` on proves that the barrier was recorded after the repeat that
        // made it necessary.
        const auto barrier = findLine (lines, "barrier erase went out 2 times: identify first, program waits behind it", second);
        ASSERT_GE (second, 0);
        ASSERT_GE (barrier, 0) << lines.joinIntoString ("\n");
        // The search for a unit counts its identify requests out of 30, as in "attempt 1/30". This
        // one is counted out of 3, which tells it apart from the first identify even without its
        // place in the file.
        EXPECT_GE (findLine (lines, "request identify attempt 1/3, ", barrier), 0) << "the barrier has the erase's attempts";
        EXPECT_GE (findLine (lines, "answer erase (code 2), 3 bytes, answers no request in flight: ignored", second), 0)
            << "the second erase's answer is a late repeat";
    }

    TEST_F (RunRecords, AWriteTheBusHeldBackIsNoAttemptAndAGoneUnitEndsTheRecord)
    {
        auto config = quickUnit();
        // The unit disappears only once programming has begun, well after the erase, so the ending
        // has to say that it needs another update.
        config.unplugAfterPrograms = 3;
        const auto file = runUntilTheThirdEraseIsHeldBack (config);
        // An empty File means the helper gave up on the way, and nothing below would have a record
        // to look at.
        ASSERT_NE (file, juce::File());

        simunit::release();
        ASSERT_TRUE (tickUntilEnded());
        EXPECT_TRUE (owner.ending() == RunEnding::gone (true));

        const auto lines = closedRecord (file);
        EXPECT_EQ (countLines (lines, "request erase attempt 3/3"), 1) << "the held-back write was never counted: " << lines.joinIntoString ("\n");
        EXPECT_EQ (findLine (lines, "stalled"), -1) << lines.joinIntoString ("\n");
        // Compares the whole line after the time column, so words added to or missing from the
        // message fail the test as well.
        EXPECT_TRUE (lines[lines.size() - 1].trimStart().fromFirstOccurrenceOf (" ", false, false)
                     == "end the unit was disconnected after the erase: it stays in update mode, to be updated again once plugged in")
            << lines.joinIntoString ("\n");
    }

    TEST_F (RunRecords, AWriteHidapiLeftQueuedIsHeldBackTooAndItsAnswerAwaited)
    {
        // hidapi's Windows backend: the third erase, refused while the unit holds the first and
        // one more, is given up on after a second and left queued; no error code, only its words.
        auto config = quickUnit();
        config.errorCodes = false;
        // Together with the missing error codes, this leaves the run only the failure's text to
        // recognise a held-back write by, while the write itself can still reach the unit later.
        config.writesStayQueued = true;
        const auto file = runUntilTheThirdEraseIsHeldBack (config);
        ASSERT_NE (file, juce::File());

        // Let go, the unit carries out all three erases, the queued one too, and answers each.
        simunit::release();
        // The run has to wait for the queued erase's answer before it programs: an erase carried
        // out later would wipe what had been written.
        ASSERT_TRUE (tickUntilEnded());
        EXPECT_TRUE (owner.ending() == RunEnding::finished (UpdateCheck::verified));
        EXPECT_EQ (simunit::summary().requestsFor (Command::erase), 3u) << "the queued erase reached the unit";
        // Compares the unit's flash with the firmware image read from its hex file. This shows
        // that no late erase removed part of it, which the record's lines alone could not tell.
        const auto image = testhex::read ({ BinaryData::VH_OC_firmware_1_91_hex, (size_t) BinaryData::VH_OC_firmware_1_91_hexSize });
        EXPECT_TRUE (simunit::flash() == image.flash);

        const auto lines = closedRecord (file);
        // Three lines for three writes: attempt 1, its repeat and the held-back third. A fourth
        // would mean the queued write had been sent a second time.
        EXPECT_EQ (countLines (lines, "request erase attempt"), 3) << "nothing sent again: " << lines.joinIntoString ("\n");
        EXPECT_EQ (findLine (lines, "the write failed"), -1) << lines.joinIntoString ("\n");
    }

    TEST_F (RunRecords, OnlyTheNewestTwentyStayInTheFolder)
    {
        // Older than any run of today, in the order their names sort; a file of another kind stays.
        for (int second = 0; second < 25; ++second)
            ASSERT_TRUE (folder.getFile().getChildFile (RunRecord::fileNameFor (juce::Time (2020, 0, 1, 0, 0, second, 0, false), 1)).create());

        const auto notes = folder.getFile().getChildFile ("notes.txt");
        ASSERT_TRUE (notes.create());

        startInFolder (quickUnit());
        ASSERT_TRUE (tickUntilEnded());
        const auto file = connection->getRecordFile();
        // Waits for the ending in the file while the connection is still there, so the folder is
        // looked at only after the run has written its record.
        ASSERT_TRUE (eventually ([&] { return file.loadFileAsString().contains ("end up to date, started"); }));
        connection = nullptr;

        auto kept = records();
        // findChildFiles promises no order, while the checks below need the oldest name first and
        // the newest last.
        kept.sort();
        ASSERT_EQ (kept.size(), 20);
        EXPECT_EQ (kept.getLast(), file);
        // 25 old files and the new run make 26, so six have to go. Those are seconds 0 to 5, and
        // the oldest one left is second 6. Months count from 0 in juce::Time, so this is January.
        EXPECT_EQ (kept.getFirst().getFileName(), RunRecord::fileNameFor (juce::Time (2020, 0, 1, 0, 0, 6, 0, false), 1));
        EXPECT_TRUE (notes.existsAsFile());
    }

    TEST_F (RunRecords, AClockSetBackNeverRemovesANewerRunsRecord)
    {
        // A run's record in the folder, closed and written out, as an opened unit's run leaves it.
        const auto recordARun = [this] {
            // Two records of one process in one millisecond would share a name.
            const auto before = juce::Time::currentTimeMillis();

            // File names hold the time to the millisecond and the process number. Waiting for the
            // next millisecond keeps two quick runs from using the same file.
            while (juce::Time::currentTimeMillis() == before)
                std::this_thread::yield();

            auto record = std::make_unique<RunRecord> (inFolder (folder.getFile()), [] { return 0u; });
            // Reports that a unit was opened. Otherwise the file would count as a run without a
            // unit, which has a limit of its own and a name ending in "-unopened.txt".
            record->searchEnded (true);
            const auto file = record->getFile();
            record = nullptr;
            // The writer may finish a little after the record object is gone, so the content is
            // waited for before the file is moved. ASSERT_TRUE cannot be used here, because it
            // returns without a value and this lambda returns a file.
            EXPECT_TRUE (eventually ([&file] { return file.loadFileAsString().contains (" started "); })) << file.getFileName();
            return file;
        };

        // Eighteen runs while the clock said 2030: their names sort after any made once it was set back.
        juce::Array<juce::File> future;

        for (int run = 0; run < 18; ++run)
        {
            future.add (folder.getFile().getChildFile (RunRecord::fileNameFor (juce::Time (2030, 0, 1, 0, 0, run, 0, false), 1)));
            // Renaming real records, instead of creating empty files, gives each one a date in its
            // name that disagrees with when it was really written.
            ASSERT_TRUE (recordARun().moveFileTo (future.getLast()));
        }

        juce::Array<juce::File> now;

        // 18 and 3 make 21 records, one more than are kept. Going by names, one of these three
        // would be dropped, as they sort before 2030.
        for (int run = 0; run < 3; ++run)
            now.add (recordARun());

        const auto kept = records();
        EXPECT_EQ (kept.size(), RunRecord::runsKept);

        for (const auto& file : now)
            EXPECT_TRUE (kept.contains (file)) << file.getFileName() << " is gone";

        // The first of the renamed records is the one really written earliest, so it has to make
        // room, although its name claims a later date than the three new ones.
        EXPECT_FALSE (kept.contains (future.getFirst())) << "the oldest run's record stays";

        for (int run = 1; run < future.size(); ++run)
            EXPECT_TRUE (kept.contains (future[run])) << future[run].getFileName() << " is gone";
    }

    TEST_F (RunRecords, RunsThatOpenedNoUnitNeverPushOutTheRecordOfOneThatDid)
    {
        // A script that loops until a unit shows up, after a run that failed on the unit: a
        // bit that will not program, refused against the figure the simulated unit answers.
        auto config = quickUnit();
        config.flashFault = { 0x1d00a000, 0x01 };
        auto images = FirmwareImages::embedded();
        // The embedded images have no such figure, which is why the whole run's record says
        // "device none". Setting one gives the run something to refuse the damaged flash against,
        // so that it ends in a failed verification.
        images.ostrel.deviceCrc = 0x1AC7;
        startInFolder (config, images);
        ASSERT_TRUE (tickUntilEnded());
        const auto failedRun = connection->getRecordFile();
        ASSERT_TRUE (eventually ([&] { return failedRun.loadFileAsString().contains ("end verification failed"); }));
        connection = nullptr;

        juce::File lastSearch;

        // Thirty is more than the twenty records that are kept, so if both kinds of run shared one
        // limit, the failed run's record would be gone by the end.
        for (int run = 0; run < 30; ++run)
        {
            auto none = quickUnit();
            none.unitPresent = false;
            // Forgets the ending of the run before, so that it cannot be taken for one of this
            // run.
            owner.clear();
            startInFolder (none);
            // Nothing ticks this connection, so its owner is not waited for; the worker having
            // left hidapi shows that the search is over.
            ASSERT_TRUE (eventually ([this] { return connection->hasLeftHidapi(); }));
            lastSearch = connection->getRecordFile();
            connection = nullptr;
        }

        const auto kept = records();
        EXPECT_TRUE (kept.contains (failedRun)) << "the run that reached a unit";
        // The two kinds are counted apart: the one run that reached a unit, and beside it as many
        // unopened ones as their own limit allows.
        EXPECT_EQ (kept.size(), 1 + RunRecord::unopenedRunsKept);
        EXPECT_TRUE (kept.contains (lastSearch));
        EXPECT_TRUE (lastSearch.getFileName().endsWith ("-unopened.txt")) << lastSearch.getFileName();
        EXPECT_TRUE (lastSearch.loadFileAsString().contains (" end No unit in update mode was found")) << "written before the end came";
    }

    /** A stop of the user's while the unit is busy with one request. */
    struct StopCase
    {
        const char* name;
        // The unit keeps its first request of this kind unanswered, which pins the run at a known
        // step when the stop comes.
        Command held;
        // Whether the erase had gone out when the run stopped. This decides whether the unit still
        // holds its old firmware, and is checked both on the run and in its ending.
        bool eraseSent;
        // The words after "end " in the record's last line, compared in full.
        const char* ending;
    };

    // Lets GoogleTest name the case in a failure message; without it the struct would be printed
    // as raw bytes.
    void PrintTo (const StopCase& c, std::ostream* os) { *os << c.name; }

    class StoppedRuns : public RunRecords,
                        public ::testing::WithParamInterface<StopCase>
    {};

    TEST_P (StoppedRuns, SayWhereTheyStoppedAndLeaveTheUnitToBeUpdatedAgain)
    {
        const auto& c = GetParam();
        auto config = quickUnit();
        config.faultsFor (c.held).holdRequest = 1;
        // Done by hand because this test does not go through start(), which sets up the unit for
        // the others.
        simunit::configure (config);

        // The command line's run, stopped by the user's signal.
        RecordingSink sink;
        juce::File file;

        {
            // Lives in a block of its own so that the run and its record are gone before the file
            // is read. The sink is declared outside because it has to outlive the run that reports
            // to it.
            RunThread run (settingsFor (inFolder (folder.getFile())));
            run.start (sink);
            ASSERT_TRUE (eventually ([&c] { return simunit::summary().requestsFor (c.held) == 1; }));

            // The stop comes from the test's thread while the run waits for an answer that the
            // unit is holding back. The join after it returns only if the run gives up that wait.
            run->requestStop (UpdateRun::StopCause::user);
            run.join();
            EXPECT_EQ (run->wasEraseSent(), c.eraseSent);
            // Copied out while the run still exists; the file itself is read after the block.
            file = run->getRecordFile();
        }

        EXPECT_TRUE (sink.endedOnceAndLast());
        EXPECT_EQ (sink.ending(), RunEnding::stopped (c.eraseSent));
        EXPECT_TRUE (sink.endingEvent()->stoppedByUser);

        juce::StringArray lines;
        file.readLines (lines);
        lines.removeEmptyStrings();
        ASSERT_FALSE (lines.isEmpty());
        EXPECT_TRUE (lines[lines.size() - 1].trimStart().fromFirstOccurrenceOf (" ", false, false) == juce::String ("end ") + c.ending)
            << lines.joinIntoString ("\n");
        // A stop and a request left unanswered could each bring an ending; only one may reach the
        // record.
        EXPECT_EQ (countLines (lines, "end "), 1) << lines.joinIntoString ("\n");
        EXPECT_EQ (simunit::summary().state, simunit::UnitState::updateMode);

        // The next run, on the same unit as it was left, updates it.
        simunit::release();
        // No record this time: what matters is that the unit can be updated, so the folder keeps
        // only the stopped run's file.
        connection = std::make_unique<BootLoader> (&owner, settingsFor (RecordPlace::none()));
        ASSERT_TRUE (tickUntilEnded());
        EXPECT_TRUE (owner.ending() == RunEnding::finished (UpdateCheck::verified));
        const auto unit = simunit::summary();
        EXPECT_EQ (unit.state, simunit::UnitState::application);
        // The unit's counts also show that the interrupted run and the one after it broke no rule
        // of the protocol and sent no damaged or shortened frame.
        EXPECT_EQ (unit.totalViolations(), 0u);
        EXPECT_EQ (unit.badCrcFrames + unit.shortFrames, 0u);
    }

    // The cases for erasing and writing expect the same words: an erase that was sent but not yet
    // answered already counts as done, since the unit may carry it out at any moment.
    const StopCase stopCases[] = {
        { "whileIdentifying", Command::identify, false, "stopped by the user before the erase: nothing was written to the unit" },
        { "whileErasing", Command::erase, true, "stopped by the user after the erase: the unit stays in update mode, to be updated again" },
        { "whileWriting", Command::writeRecords, true, "stopped by the user after the erase: the unit stays in update mode, to be updated again" },
    };

    // GoogleTest accepts only letters, digits and underscores in these names, and they must
    // differ, so the cases are named in one word each.
    INSTANTIATE_TEST_SUITE_P (Record, StoppedRuns, ::testing::ValuesIn (stopCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (RunRecordNames, SortByTimeAndNameTheProcess)
    {
        // Month 11 is December, since juce::Time counts months from 0, and `false` means the time
        // is given in UTC, as the Z in the name says. Each part is padded to a fixed width, 3 to
        // "03" and 45 to "045", because names of varying width would not sort by time.
        EXPECT_EQ (RunRecord::fileNameFor (juce::Time (2026, 11, 17, 20, 15, 3, 45, false), 4242), "run-2026-12-17T20-15-03.045Z-4242.txt");

        // Across a second, a minute, a day and a year, each later name sorts after the one before.
        const juce::Time times[] = { juce::Time (2026, 11, 31, 23, 59, 59, 999, false), juce::Time (2027, 0, 1, 0, 0, 0, 0, false),
                                     juce::Time (2027, 0, 1, 0, 0, 0, 1, false), juce::Time (2027, 0, 1, 0, 0, 10, 0, false) };

        for (size_t i = 1; i < std::size (times); ++i)
            EXPECT_LT (RunRecord::fileNameFor (times[i - 1], 99999), RunRecord::fileNameFor (times[i], 1)) << i;
    }

    TEST_F (RunRecords, AFileThatHangsHoldsUpItsWriterButNeverTheRunsEnd)
    {
        // The disk hangs from the run's first batch on, as a network share that went away.
        struct Disk
        {
            // Guards both fields below. They are shared by the record's writer, which waits in
            // beforeWrite, and the test's thread.
            std::mutex lock;
            std::condition_variable change;
            bool hangs = true;
            // Goes up each time the writer is about to write and never goes down: above 0 means
            // that it has reached the disk at least once.
            int waiting = 0;
        };

        // Shared with the hook, because the writer may still be inside it after the connection has
        // gone.
        const auto disk = std::make_shared<Disk>();
        RecordPlace place;
        place.file = folder.getFile().getChildFile ("run.txt");
        place.beforeWrite = [disk] {
            std::unique_lock<std::mutex> lock (disk->lock);
            ++disk->waiting;
            disk->change.notify_all();
            // Waiting releases the lock, so the test can look at `waiting` and end the hang while
            // the writer stands here. The condition is checked again on each wake-up, so the
            // writer's own notification does not let it through.
            disk->change.wait (lock, [&disk] { return ! disk->hangs; });
            return true;
        };

        // Passes a copy of the place, so its file path can still be used for the last check.
        start (quickUnit(), place);
        ASSERT_TRUE (tickUntilEnded());
        EXPECT_TRUE (owner.ending() == RunEnding::finished (UpdateCheck::verified)) << "the run never waits on its record";

        {
            std::unique_lock<std::mutex> lock (disk->lock);
            // Makes sure the writer really is stuck in the hook. If it had not got that far, the
            // teardown below would prove nothing.
            ASSERT_TRUE (disk->change.wait_for (lock, std::chrono::milliseconds (recordWaitMs), [&disk] { return disk->waiting > 0; }));
        }

        // The connection's end, as the up-to-date screen and the window's close wait for it.
        std::atomic<bool> ended { false };
        // On a thread of its own, so that a teardown that waits on the disk shows up as a failed
        // check after the time limit instead of hanging the whole test.
        std::thread teardown ([this, &ended] {
            connection = nullptr;
            ended = true;
        });
        const auto endedInTime = eventually ([&ended] { return ended.load(); });

        {
            const std::lock_guard<std::mutex> lock (disk->lock);
            // Done before the join whether or not the teardown came through in time: if it did
            // wait on the file, this is what lets it finish.
            disk->hangs = false;
            disk->change.notify_all();
        }

        teardown.join();
        EXPECT_TRUE (endedInTime) << "the teardown waited on the file";

        // The writer, left alone, writes the run once the disk answers again.
        EXPECT_TRUE (eventually ([&place] { return place.file.loadFileAsString().contains (" end up to date, started; verified"); }))
            << place.file.loadFileAsString().getLastCharacters (300);
    }

    TEST_F (RunRecords, TheEndingIsWrittenAtOnceWhileLinesFlow)
    {
        // Batches so far apart that only an ending written at once reaches the file in time.
        RecordPlace place;
        place.file = folder.getFile().getChildFile ("run.txt");
        // An hour is far beyond the 20 s that a check waits, so the ending cannot get into the
        // file with an ordinary batch.
        place.batchInterval = std::chrono::hours (1);
        RunRecord record (place, [] { return 0u; });
        // The first batch has to be out of the way. Otherwise the ending might be written along
        // with it and the test would pass without showing anything.
        ASSERT_TRUE (eventually ([&place] { return place.file.loadFileAsString().contains (" started "); })) << "the first batch";

        std::atomic<bool> flowing { true };
        std::atomic<int> taken { 0 };
        std::thread lines ([&] {
            while (flowing)
            {
                // Runs on the second thread while the test's thread hands in the ending, so the
                // record's hear() is called from two threads at once.
                record.hear (RunEvent::statusLine ("Programming..."));
                ++taken;
                std::this_thread::yield();
            }
        });

        // Waits until lines are flowing steadily, so the ending arrives in the middle of them and
        // not before the first.
        ASSERT_TRUE (eventually ([&taken] { return taken > 100; }));
        record.hear (RunEvent::of (RunEvent::Kind::finished));
        // Looked for while lines still pour in; only then is the other thread told to stop, so the
        // ending cannot owe its place in the file to a quiet moment.
        const auto written = eventually ([&place] { return place.file.loadFileAsString().contains (" end up to date, started"); });
        flowing = false;
        lines.join();
        EXPECT_TRUE (written) << "the ending waited for the next batch";
    }

    TEST_F (RunRecords, AFailureNamesOnlyARecordItsDiskLetBeMade)
    {
        // The command line's run, as its failure message asks for the record's name.
        const auto nameAfterAFailedSearch = [this] (RecordPlace place) {
            auto none = quickUnit();
            none.unitPresent = false;
            simunit::configure (none);
            RecordingSink sink;
            auto run = std::make_unique<RunThread> (settingsFor (std::move (place)));
            run->start (sink);
            run->join();
            // Waits for the record to be opened, but no longer than teardownWaitMs. An empty File
            // says that there is no record to name, which is what the hanging disk below must lead
            // to.
            const auto named = (*run)->getRecordFileOnceOpen (RunRecord::teardownWaitMs);

            // Its end never waits for a disk that hangs: as the command line's exit comes after it.
            std::atomic<bool> ended { false };
            std::thread teardown ([&] {
                run = nullptr;
                ended = true;
            });
            const auto endedInTime = eventually ([&ended] { return ended.load(); });
            EXPECT_TRUE (endedInTime) << "the run's end waited on its record";
            // The thread is handed to the caller, who must join it: destroying a std::thread that
            // can still be joined ends the process.
            return std::make_pair (named, std::move (teardown));
        };

        auto [written, writtenEnd] = nameAfterAFailedSearch (inFolder (folder.getFile()));
        writtenEnd.join();
        EXPECT_TRUE (written.existsAsFile()) << written.getFullPathName();
        EXPECT_TRUE (written.loadFileAsString().contains (" end No unit in update mode was found"));
        EXPECT_TRUE (written.loadFileAsString().contains (" inhibitor not asked yet\n")) << "every record says how the locks stood";

        struct Disk
        {
            std::mutex lock;
            std::condition_variable thawed;
            bool hangs = true;
        };

        const auto disk = std::make_shared<Disk>();
        // A folder of its own, apart from the one in which the search before left a record that
        // really was written.
        auto hanging = inFolder (folder.getFile().getChildFile ("frozen"));
        hanging.beforeWrite = [disk] {
            std::unique_lock<std::mutex> lock (disk->lock);
            disk->thawed.wait (lock, [&disk] { return ! disk->hangs; });
            return true;
        };

        // Returns with the disk still hanging, which is the point: both the question for the name
        // and the run's end had to come back without it.
        auto [unmade, unmadeEnd] = nameAfterAFailedSearch (hanging);
        EXPECT_EQ (unmade, juce::File()) << "named a record its disk never let be made";

        {
            // Only now does the disk answer, so that the writer held in the hook can go on and its
            // thread is not stuck for the rest of the tests.
            const std::lock_guard<std::mutex> lock (disk->lock);
            disk->hangs = false;
            disk->thawed.notify_all();
        }

        unmadeEnd.join();
    }

    //==============================================================================
#if ! defined(_WIN32)
    /** Reads a FIFO for as long as it exists, as a `cat` at its other end would. */
    class PipeReader final
    {
    public:
        explicit PipeReader (const juce::File& fifo)
            : descriptor (::open (fifo.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
              thread ([this] {
                  char bytes[4096];

                  while (! stopping)
                  {
                      pollfd readable { descriptor, POLLIN, 0 };

                      // The poll gives up after 10 ms so that the loop sees `stopping` soon. The
                      // inner loop then empties the pipe until read() returns 0, with no writer
                      // left, or -1, with nothing to read for now.
                      if (::poll (&readable, 1, pollStepMs) > 0)
                          for (ssize_t got; (got = ::read (descriptor, bytes, sizeof (bytes))) > 0;)
                              received += (size_t) got;
                  }
              })
        {
        }

        ~PipeReader()
        {
            // The thread has to be joined before the descriptor is closed, or it could poll a
            // number that the system has meanwhile given to another file.
            stopping = true;
            thread.join();
            ::close (descriptor);
        }

        // False when the FIFO could not be opened. The thread then receives nothing, as poll()
        // ignores a negative descriptor, so a count of 0 bytes would mean nothing.
        bool isReading() const noexcept { return descriptor >= 0; }

        /** What came through the pipe so far. */
        size_t bytesReceived() const noexcept { return received.load(); }

    private:
        static constexpr int pollStepMs = 10;

        const int descriptor;
        std::atomic<bool> stopping { false };
        std::atomic<size_t> received { 0 };
        // Declared last because it starts running in the constructor and uses the three members
        // above, which have to be ready by then.
        std::thread thread;
    };
#else
    // Windows has no FIFO cases, but the fixture and the table of places name the type in a
    // unique_ptr, which needs a complete type to delete.
    struct PipeReader
    {
    };
#endif

    struct UnwritablePlace
    {
        const char* name;
        // Called from the test's body, when the scratch folder exists. It prepares whatever stands
        // in the way and returns the place; it sets `reader` only when the place needs someone at
        // the pipe's other end.
        std::function<RecordPlace (const juce::File& scratch, std::unique_ptr<PipeReader>& reader)> place;
    };

    void PrintTo (const UnwritablePlace& c, std::ostream* os) { *os << c.name; }

    class UnwritableRecords : public RunRecords,
                              public ::testing::WithParamInterface<UnwritablePlace>
    {
    protected:
        void TearDown() override
        {
            // The record goes before its pipe's reader, so that it never writes to a pipe nobody reads.
            connection = nullptr;
            reader = nullptr;
            // The base class drops the connection again, which does nothing by now, and deletes
            // the folder with the pipe in it.
            RunRecords::TearDown();
        }

        // Stays null except for the pipe that has a reader.
        std::unique_ptr<PipeReader> reader;
    };

    TEST_P (UnwritableRecords, NeverKeepAnUpdateFromItsEnd)
    {
        // The place is built first, so an obstacle or a pipe's reader is there before the run
        // tries to open its record.
        start (quickUnit(), GetParam().place (folder.getFile(), reader));
        ASSERT_TRUE (tickUntilEnded());
        EXPECT_TRUE (owner.ending() == RunEnding::finished (UpdateCheck::verified));
        EXPECT_EQ (simunit::summary().state, simunit::UnitState::application);
        // The record finds out on its own that its file is no use, perhaps after the run has
        // ended, so the name is polled until it is empty.
        EXPECT_TRUE (eventually ([this] { return connection->getRecordFile() == juce::File(); })) << "no record to name";

        // The end of the connection, as the window's up-to-date screen and its close wait for it.
        connection = nullptr;

#if ! defined(_WIN32)
        if (reader != nullptr)
        {
            // With a reader present, opening the pipe and writing to it would both succeed. Zero
            // bytes shows that the pipe was turned down for what it is, not because a write
            // failed.
            EXPECT_EQ (reader->bytesReceived(), 0u) << "the record was written to the pipe";
        }
#endif
    }

    const UnwritablePlace unwritablePlaces[] = {
        { "aFolderUnderAFile", [] (const juce::File& scratch, auto&) {
             // A regular file where a folder would have to be, so "records" cannot be created
             // below it.
             const auto file = scratch.getChildFile ("a-file");
             file.create();
             RecordPlace place;
             place.folder = file.getChildFile ("records");
             return place;
         } },
        { "aFileInAMissingFolder", [] (const juce::File& scratch, auto&) {
             RecordPlace place;
             place.file = scratch.getChildFile ("missing").getChildFile ("run.txt");
             return place;
         } },
        { "aFolder", [] (const juce::File& scratch, auto&) {
             RecordPlace place;
             // The path given for the file is the scratch folder itself, which exists but cannot
             // be opened as a file to write.
             place.file = scratch;
             return place;
         } },
#if ! defined(_WIN32)
        { "aDevice", [] (const juce::File&, auto&) {
             RecordPlace place;
             place.file = juce::File ("/dev/full");   // every write would fail, as on a full disk
             return place;
         } },
        // Writes that succeed, and no file to name for all that.
        { "aDeviceThatTakesWrites", [] (const juce::File&, auto&) {
             RecordPlace place;
             place.file = juce::File ("/dev/null");
             return place;
         } },
        { "aPipeNobodyReads", [] (const juce::File& scratch, auto&) {
             RecordPlace place;
             place.file = scratch.getChildFile ("pipe");
             // Opening a FIFO for writing normally waits until somebody opens it for reading.
             // Nobody does here, so a record that simply opened the path could wait for ever.
             mkfifo (place.file.getFullPathName().toRawUTF8(), 0600);
             return place;
         } },
        { "aPipeWithAReader", [] (const juce::File& scratch, std::unique_ptr<PipeReader>& reader) {
             RecordPlace place;
             place.file = scratch.getChildFile ("pipe");
             mkfifo (place.file.getFullPathName().toRawUTF8(), 0600);
             // Opened before the run starts, so that a writer would find somebody at the other end
             // from the first moment.
             reader = std::make_unique<PipeReader> (place.file);
             EXPECT_TRUE (reader->isReading());
             return place;
         } },
#endif
    };

    INSTANTIATE_TEST_SUITE_P (Places, UnwritableRecords, ::testing::ValuesIn (unwritablePlaces),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    /** What the command line's --log is checked against before anything is sent. */
    struct LogFileCase
    {
        const char* name;
        // Makes the file or whatever stands in its way below the scratch folder, then returns the
        // path to be checked.
        std::function<juce::File (const juce::File& scratch)> file;
        const char* why;              // words the reason holds; empty: it may be written
        const char* text = nullptr;   // what the file holds and keeps, when it is one of the test's
    };

    void PrintTo (const LogFileCase& c, std::ostream* os) { *os << c.name; }

    class LogFiles : public ::testing::TestWithParam<LogFileCase>
    {};

    TEST_P (LogFiles, SayWhyNotBeforeAnythingIsWritten)
    {
        const juce::TemporaryFile scratch;
        ASSERT_TRUE (scratch.getFile().createDirectory());
        const auto file = GetParam().file (scratch.getFile());
        const auto text = GetParam().text;
        // Noted after the case has prepared its file and before the check runs, so that any
        // difference later is the check's doing.
        const auto existed = file.exists();

        const auto why = RunRecord::whyNotWritable (file);

        // An empty answer means the file may be written. For the other cases a part of the reason
        // is enough, since the full text may also name a path.
        if (juce::String (GetParam().why).isEmpty())
            EXPECT_EQ (why, juce::String());
        else
            EXPECT_TRUE (why.contains (GetParam().why)) << why;

        EXPECT_EQ (file.exists(), existed) << "the check made the file";

        if (text != nullptr)
        {
            // Being writable must be found out without writing: an older record keeps its text
            // until a run really starts.
            EXPECT_EQ (file.loadFileAsString(), juce::String (text)) << "the check changed the file";
        }

        // The TemporaryFile would only delete an empty folder by itself, and most cases leave
        // something inside.
        scratch.getFile().deleteRecursively();
    }

    const LogFileCase logFileCases[] = {
        { "aNewFileInAFolder", [] (const juce::File& scratch) { return scratch.getChildFile ("run.txt"); }, "" },
        { "anOlderRecord", [] (const juce::File& scratch) {
             const auto file = scratch.getChildFile ("run.txt");
             // An existing regular file is no obstacle, so no reason is expected, but its text has
             // to survive the check.
             file.replaceWithText ("an older record");
             return file;
         },
          "", "an older record" },
        { "aFolder", [] (const juce::File& scratch) { return scratch; }, "it is a folder" },
        { "aMissingFolder", [] (const juce::File& scratch) { return scratch.getChildFile ("missing").getChildFile ("run.txt"); }, "its folder " },
        { "underAFile", [] (const juce::File& scratch) {
             const auto file = scratch.getChildFile ("a-file");
             file.create();
             // The parent exists but is a file, so the reason differs from the one for a folder
             // that is missing.
             return file.getChildFile ("run.txt");
         },
          "is not a folder" },
#if ! defined(_WIN32)
        { "aReadOnlyFile", [] (const juce::File& scratch) {
             const auto file = scratch.getChildFile ("kept.txt");
             file.replaceWithText ("kept");
             chmod (file.getFullPathName().toRawUTF8(), 0444);   // refused even where the user could override it
             return file;
         },
          "it is read-only", "kept" },
        { "aPipe", [] (const juce::File& scratch) {
             const auto file = scratch.getChildFile ("pipe");
             // Nobody reads this pipe, so a check that tried it out by opening it for writing
             // could hang instead of giving a reason.
             mkfifo (file.getFullPathName().toRawUTF8(), 0600);
             return file;
         },
          "it is not a regular file" },
        { "aDevice", [] (const juce::File&) { return juce::File ("/dev/null"); }, "it is not a regular file" },
#endif
#if defined(__linux__)
        { "theKernelsVersion", [] (const juce::File&) { return juce::File ("/proc/version"); }, "it is read-only" },
#endif
    };

    INSTANTIATE_TEST_SUITE_P (Record, LogFiles, ::testing::ValuesIn (logFileCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
