#include "bootloader/BootLoader.h"
#include "cli/CommandLine.h"
#include "cli/UpdateSession.h"
#include "tests/support/InTestUnit.h"

#include <gtest/gtest.h>
#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

/*  Every order of a run's sides, tried, against the in-test unit behind hidapi's functions,
    on one virtual clock: the window's connection with its worker thread and its timer, and
    the command line's UpdateRun on a thread of its own.

    Each hidapi call of the worker waits at a gate until the schedule lets it return, at the
    virtual time the call would take (an enumerate or an open as slow as the schedule says, a
    write one frame, a read until the unit's next answer or the end of its wait). The window's
    timer ticks every 50 ms of that time, on this thread, which plays the message thread. Where
    a call returns at the very time of a tick, both orders are tried. A stop is tried before
    every step at which something happened: the window closed, or the user's stop handed to
    the command line's run. The owners react as theirs do: the wizard keeps a failed or
    stalled connection and drops a finished one inside the call that reports it; the command
    line has no timer and no deadline for the search, gives up on a stall inside the call
    that brings it, and settles its exit status once its run has returned.

    The unit may be one the run ends on: refused by its figure, a model this version cannot
    update, held by another copy, or gone before the start request; and a write or a read of
    the connection's may fail.

    After each schedule it checks, from the unit's side:
    - untouched: once "no unit" has been reported, nothing is ever written to the unit, and
                 a unit another copy holds, or one of a model this version cannot update, is
                 never erased;
    - quiet:     nothing is written after the owner has heard an ending, and the owner hears
                 nothing after it; nothing is written once the command line gave up on a stall;
    - once:      the command line's run sends exactly one ending;
    - true:      what the owner was told is where the run ended: "up to date" only with the
                 unit started on the image, a started unit never reported as anything else,
                 a refused or unstarted unit never started, and the command line's exit
                 status the one of that ending (a stop of the user's: whether the erase had
                 gone out, unless an ending came first);
    - rests:     every run comes to an ending, a stall or a stop within a bound of virtual time;
    - ends:      teardown always returns (a watchdog ends the program otherwise). */
namespace
{
    using namespace intest;

    constexpr uint32_t tickMs = BootLoader::timerIntervalMs;
    // The search's deadline: the timer's 40th tick.
    constexpr uint32_t deadlineMs = tickMs * BootLoader::connectTicks;
    // One report each way per USB frame.
    constexpr uint32_t frameMs = 1;
    // Time enough for a slow open past the deadline to end and for a late answer to come.
    constexpr uint32_t restMs = 3000;
    // Far beyond the slowest honest ending: thirty identify attempts, three erases, a stall.
    constexpr uint32_t boundMs = 120 * 1000;
    // A teardown still going after this long of real time has hung.
    constexpr auto hungAfter = std::chrono::seconds (60);
    constexpr int spinsBeforeSleeping = 20000;
    // The clock starts 3 s before it wraps, so every run crosses 2^32 ms.
    constexpr uint32_t startMs = 0xffffffffu - 3000;

    const char* const unitPath = "gated:04d8:f045";
    // What a unit of a model this version cannot update answers.
    constexpr uint8_t unsupportedVariant = 2;

    bool isAfter (uint32_t time, uint32_t than) { return (int32_t) (time - than) > 0; }

    //==============================================================================
    /** One hidapi call of the worker's, as the gate holds it. */
    struct Call
    {
        enum class Kind
        {
            enumerate,
            open,
            write,
            read,
            close,
            exit
        };

        Kind kind = Kind::read;
        Bytes bytes;            // a write's report; a read's answer
        uint32_t waitMs = 0;    // a read's longest wait
        bool planned = false;   // returnsAt is set
        uint32_t returnsAt = 0;
        int result = 0;
        size_t endingsBefore = 0;   // endings the owner had heard when the call was planned
        std::atomic<bool> done { false };
    };

    /** How the schedule answers the worker's calls: under the gate's lock, on whichever thread. */
    class Answerer
    {
    public:
        virtual ~Answerer() = default;
        /** When the call, made now, returns; notes what the owner had heard when it was made. */
        virtual uint32_t plan (Call& call) = 0;
        /** Answers the call at the time it returns, or at once with time standing still. */
        virtual void answer (Call& call) = 0;
    };

    /** The one unit behind hidapi's functions (hidapi's state is library-wide): every call of
        the worker waits here until the schedule lets it return. While the message thread waits
        for the worker to end (finish(), the connection's destruction), calls are answered at
        once, with time standing still. */
    class Gate
    {
    public:
        static Gate& instance()
        {
            static Gate gate;
            return gate;
        }

        /** A new run's worker will call; answerer answers it. */
        void startRun (Answerer* answererToUse)
        {
            const std::lock_guard<std::mutex> hold (lock);
            answerer = answererToUse;
            ++generation;
            pending = nullptr;
            waiting = false;
            workerGone = false;
            teardown = false;
        }

        /** The worker's side: returns once the call has been answered. */
        void pass (Call& call)
        {
            thread_local Sentinel sentinel;
            std::unique_lock<std::mutex> hold (lock);
            sentinel.generation = generation;

            if (teardown)
            {
                answerer->answer (call);
                return;
            }

            pending = &call;
            waiting = true;
            changed.notify_all();
            hold.unlock();

            // The schedule usually answers within microseconds: a short spin saves two sleeps
            // and wake-ups per call, most of what a schedule costs.
            for (int spin = 0; spin < spinsBeforeSleeping && ! call.done.load(); ++spin)
                continue;

            hold.lock();
            changed.wait (hold, [&call] { return call.done.load(); });
        }

        /** Waits until the worker waits at the gate (its call, planned) or has ended (null). */
        Call* awaitWorker()
        {
            for (int spin = 0; spin < spinsBeforeSleeping && ! waiting.load() && ! workerGone.load(); ++spin)
                continue;

            std::unique_lock<std::mutex> hold (lock);
            changed.wait (hold, [this] { return pending != nullptr || workerGone; });

            if (pending != nullptr && ! pending->planned)
            {
                pending->returnsAt = answerer->plan (*pending);
                pending->planned = true;
            }

            return pending;
        }

        /** Answers the call that waits, and lets the worker go on. */
        void release()
        {
            const std::lock_guard<std::mutex> hold (lock);
            answerNow();
        }

        /** From now until endTeardown(), calls are answered as they come. */
        void beginTeardown()
        {
            const std::lock_guard<std::mutex> hold (lock);
            teardown = true;
            answerNow();
        }

        /** The command line's run has returned: a run stopped before it began never called. */
        void runReturned()
        {
            const std::lock_guard<std::mutex> hold (lock);
            workerGone = true;
            changed.notify_all();
        }

        void endTeardown()
        {
            const std::lock_guard<std::mutex> hold (lock);
            teardown = false;
        }

        /** Runs f under the gate's lock: whatever the answerer keeps is read safely. */
        template <typename Function>
        auto locked (Function&& f)
        {
            const std::lock_guard<std::mutex> hold (lock);
            return f();
        }

    private:
        /** Tells the gate when a worker thread has ended, however it ended. */
        struct Sentinel
        {
            unsigned generation = 0;

            ~Sentinel()
            {
                auto& gate = Gate::instance();
                const std::lock_guard<std::mutex> hold (gate.lock);

                // A worker of an earlier run may end after the next run began.
                if (generation == gate.generation)
                {
                    gate.workerGone = true;
                    gate.changed.notify_all();
                }
            }
        };

        void answerNow()
        {
            if (pending == nullptr)
                return;

            answerer->answer (*pending);
            pending->done = true;
            pending = nullptr;
            waiting = false;
            changed.notify_all();
        }

        std::mutex lock;
        std::condition_variable changed;
        Answerer* answerer = nullptr;
        unsigned generation = 0;
        Call* pending = nullptr;
        std::atomic<bool> waiting { false };   // pending is set: read without the lock, to spin on
        std::atomic<bool> workerGone { false };
        bool teardown = false;
    };

    int passThroughGate (Call::Kind kind, const uint8_t* bytes = nullptr, size_t length = 0, uint32_t waitMs = 0,
                         uint8_t* out = nullptr, size_t room = 0)
    {
        Call call;
        call.kind = kind;
        call.waitMs = waitMs;

        if (bytes != nullptr)
            call.bytes.assign (bytes, bytes + length);

        Gate::instance().pass (call);

        if (out != nullptr && call.result > 0)
            std::copy_n (call.bytes.begin(), std::min ((size_t) call.result, room), out);

        return call.result;
    }
}

//==============================================================================
// hidapi's functions that the connection calls, over the gate.
struct hid_device_
{
    int unused = 0;
};

extern "C"
{
    // hidapi's start touches no unit, and takes no time worth a step of its own.
    int HID_API_CALL hid_init()
    {
        return 0;
    }

    hid_device_info* HID_API_CALL hid_enumerate (unsigned short, unsigned short)
    {
        if (passThroughGate (Call::Kind::enumerate) == 0)
            return nullptr;

        auto* info = new hid_device_info {};
        info->path = ::strdup (unitPath);
        info->vendor_id = (unsigned short) BootLoader::vendorIdValue;
        info->product_id = (unsigned short) BootLoader::productIdValue;
        return info;
    }

    void HID_API_CALL hid_free_enumeration (hid_device_info* devices)
    {
        while (devices != nullptr)
        {
            auto* next = devices->next;
            std::free (devices->path);
            delete devices;
            devices = next;
        }
    }

    hid_device* HID_API_CALL hid_open_path (const char*)
    {
        static hid_device_ device;
        return passThroughGate (Call::Kind::open) == 0 ? nullptr : &device;
    }

    int HID_API_CALL hid_write (hid_device*, const unsigned char* data, size_t length)
    {
        return passThroughGate (Call::Kind::write, data, length);
    }

    int HID_API_CALL hid_read_timeout (hid_device*, unsigned char* data, size_t length, int milliseconds)
    {
        return passThroughGate (Call::Kind::read, nullptr, 0, (uint32_t) milliseconds, data, length);
    }

    // The explorer's failures are the hidraw backend's: errno says what became of a call.
    const wchar_t* HID_API_CALL hid_error (hid_device*)
    {
        return nullptr;
    }

    void HID_API_CALL hid_close (hid_device*)
    {
        passThroughGate (Call::Kind::close);
    }

    int HID_API_CALL hid_exit()
    {
        return passThroughGate (Call::Kind::exit);
    }
}

namespace
{
    //==============================================================================
    /** How the search for the unit goes. */
    struct Search
    {
        const char* name;
        bool listed = true;
        uint32_t enumerateMs = 0;
        uint32_t openMs = 1;
        bool opens = true;
    };

    const Search searches[] = {
        { "a unit that opens at once" },
        { "an open of 1.2 s", true, 0, 1200 },
        { "an open that ends 1 ms before the deadline", true, 0, deadlineMs - 1 },
        { "an open that ends at the deadline", true, 0, deadlineMs },
        { "an open that ends 1 ms after the deadline", true, 0, deadlineMs + 1 },
        { "an open of 2.6 s", true, 0, 2600 },
        { "a listing that ends at the deadline", true, deadlineMs, 1 },
        { "a listing that ends 1 ms before the deadline", true, deadlineMs - 1, 1 },
        { "no unit listed", false },
        { "no unit listed, the listing ending at the deadline", false, deadlineMs },
        { "a unit that cannot be opened", true, 0, 1, false },
    };

    /** A request whose answers the unit loses but for its last attempt's, which comes byMs
        after a moment counted from that attempt's time-out as the unit sees it (from when it
        took the attempt, by the protocol's constants): the time-out itself, or the first or
        second tick of the timer after it; none: never. */
    struct LateAnswer
    {
        enum class From
        {
            timeOut,
            firstTick,
            secondTick
        };

        BootCommand command = BootCommand::identify;
        int occurrence = 1;   // the first request of that code, the second, ...
        std::optional<From> from;
        int byMs = 0;
    };

    UpdateProtocol::RequestTiming timingOf (BootCommand command)
    {
        switch (command)
        {
            case BootCommand::identify: return UpdateProtocol::identifyTiming;
            case BootCommand::erase: return UpdateProtocol::eraseTiming;
            case BootCommand::writeRecords: return UpdateProtocol::programTiming;
            case BootCommand::readChecksum: return UpdateProtocol::checksumTiming;
            case BootCommand::startApplication: break;
        }

        return UpdateProtocol::startTiming;
    }

    const char* nameOf (BootCommand command)
    {
        switch (command)
        {
            case BootCommand::identify: return "identify";
            case BootCommand::erase: return "erase";
            case BootCommand::writeRecords: return "program";
            case BootCommand::readChecksum: return "read-CRC";
            case BootCommand::startApplication: return "start";
        }

        return "?";
    }

    enum class OwnerKind
    {
        wizard,
        commandLine
    };

    /** Where the run ends, by what the unit is. */
    enum class UnitKind
    {
        good,
        refused,           // a bit that will not program, and the image's figure for it
        unsupported,       // a model this version cannot update
        inUse,             // another copy of the application holds its lock
        goneBeforeStart    // unplugged right after it answered the check: the start request's write fails
    };

    const char* nameOf (UnitKind unit)
    {
        switch (unit)
        {
            case UnitKind::good: return "good unit";
            case UnitKind::refused: return "unit refused by its figure";
            case UnitKind::unsupported: return "unsupported model";
            case UnitKind::inUse: return "unit held by another copy";
            case UnitKind::goneBeforeStart: return "unit gone before the start request";
        }

        return "?";
    }

    /** A call of the connection's that fails, at the first attempt of a request. */
    struct FailedCall
    {
        enum class Kind
        {
            writeTaken,     // the unit takes the report, yet the write reports a failure
            writeLost,      // the write fails and the unit never gets the report
            readError       // the first read after the write fails, the unit still there
        };

        BootCommand command = BootCommand::identify;
        int occurrence = 1;
        Kind kind = Kind::writeTaken;
    };

    /** Where the run's record goes. */
    enum class RecordKind
    {
        none,
        diskHangs,   // a file whose every write hangs until the run has been judged
        diskFails    // a file that cannot be written
    };

    const char* nameOf (FailedCall::Kind kind)
    {
        switch (kind)
        {
            case FailedCall::Kind::writeTaken: return "write taken but reported failed";
            case FailedCall::Kind::writeLost: return "write failed";
            case FailedCall::Kind::readError: return "read error after";
        }

        return "?";
    }

    struct Schedule
    {
        Search search;
        OwnerKind owner = OwnerKind::wizard;
        UnitKind unit = UnitKind::good;
        std::optional<LateAnswer> late;
        std::optional<FailedCall> failed;
        RecordKind record = RecordKind::none;
        std::vector<bool> tickFirst;   // at each tie of a tick and a returning call: the tick first
        int stopAt = -1;               // the step before which the user stops the run

        std::string describe() const
        {
            std::ostringstream text;
            text << (owner == OwnerKind::wizard ? "wizard" : "command line") << ", " << search.name << ", " << nameOf (unit);

            if (failed)
                text << ", " << nameOf (failed->kind) << " " << nameOf (failed->command) << " #" << failed->occurrence;

            if (record != RecordKind::none)
                text << (record == RecordKind::diskHangs ? ", a record whose disk hangs" : ", a record whose disk fails");

            if (late)
            {
                const char* const from[] = { "its last time-out", "the first tick after it", "the second tick after it" };
                text << ", " << nameOf (late->command) << " #" << late->occurrence << " answered ";

                if (late->from)
                    text << late->byMs << " ms from " << from[(int) *late->from];
                else
                    text << "never";
            }

            text << ", ties:";

            for (auto first : tickFirst)
                text << (first ? " tick" : " worker");

            if (stopAt >= 0)
                text << ", stopped before step " << stopAt;

            return text.str();
        }
    };

    /** What one schedule did, and whatever it broke. */
    struct Result
    {
        std::vector<std::string> broken;
        int ties = 0;                        // ties met; the schedule chose the first ones
        std::vector<int> eventfulSteps;      // steps at which something happened
        int faultStep = -1;                  // the step that wrote the late request's first attempt
        std::string log;
        std::string ending;
    };

    /** A disk that holds up every write until it is freed. */
    struct Disk
    {
        bool waitUntilFree()
        {
            std::unique_lock<std::mutex> hold (lock);
            freed.wait (hold, [this] { return isFree; });
            return true;
        }

        void release()
        {
            {
                const std::lock_guard<std::mutex> hold (lock);
                isFree = true;
            }

            freed.notify_all();
        }

        std::mutex lock;
        std::condition_variable freed;
        bool isFree = false;
    };

    //==============================================================================
    /** Runs one schedule: the run against the unit, with an owner that reacts as the
        schedule's does, until the run rests and the owner lets it go. The wizard's run is the
        window's connection, its worker and its timer; the command line's is an UpdateRun on a
        thread of its own, with no timer, as quelbrin-cli runs it. */
    class ScheduleRun final : private Answerer,
                              private BootLoaderOwner,
                              private RunEventSink
    {
    public:
        explicit ScheduleRun (const Schedule& scheduleToRun, bool keepLog)
            : schedule (scheduleToRun), logging (keepLog), image (smallImage()),
              unit (image.oldFirmware, schedule.unit == UnitKind::refused ? image.stuckBit : std::nullopt, true, startMs),
              session (quietOutput(), [this] { giveUp(); })
        {
            if (schedule.unit == UnitKind::unsupported)
                unit.variant = unsupportedVariant;
        }

        Result run()
        {
            auto& gate = Gate::instance();
            gate.startRun (this);

            ConnectionSettings settings;
            // The figure a right write leaves on a unit that stores records as sent: a refusal needs one.
            const FirmwareImages::Image toWrite { image.text.data(), image.text.size(), image.imageCrc };
            settings.images = { toWrite, toWrite };
            settings.clock = { [this] { return now.load(); }, false };
            settings.lockPrefix = "quelbrin-explorer-" + std::to_string (::getpid());
            settings.record = RecordPlace::none();
            settings.hidapiTurn = turn;

            // A disk that hangs until the run has been judged: the run and its teardown must
            // not wait for it. The writer outlives the run, so the disk is shared with it.
            const auto disk = std::make_shared<Disk>();

            if (schedule.record != RecordKind::none)
            {
                settings.record.file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                           .getChildFile ("quelbrin-explorer-" + juce::String (::getpid()) + "-record.txt");
                const bool fails = schedule.record == RecordKind::diskFails;
                settings.record.beforeWrite = [disk, fails] { return ! fails && disk->waitUntilFree(); };
            }

            // Another copy of the application, holding the unit.
            std::optional<UnitLock> otherCopy;

            if (schedule.unit == UnitKind::inUse)
                otherCopy.emplace (UnitLock::forUnit (settings.lockPrefix, unitPath));

            if (schedule.owner == OwnerKind::wizard)
            {
                connection = std::make_unique<BootLoader> (static_cast<BootLoaderOwner*> (this), settings);
            }
            else
            {
                updateRun = std::make_unique<UpdateRun> (settings);
                commandLine = std::thread ([this] {
                    updateRun->run (*this);
                    Gate::instance().runReturned();
                });
            }

            for (step = 0;; ++step)
            {
                if (step == schedule.stopAt)
                {
                    note ("the user stops the run");
                    stopped = true;

                    // The window closes; the command line's stop goes to the run, which says where it stopped.
                    if (schedule.owner == OwnerKind::wizard)
                        destroy();
                    else
                        updateRun->requestStop (UpdateRun::StopCause::user);
                }

                if (! isRunning())
                    break;

                if (isAfter (now - startMs, boundMs))
                {
                    breaks ("rests: the run never came to rest");
                    destroy();
                    break;
                }

                if (restingSince && isAfter (now - *restingSince, restMs))
                {
                    destroy();
                    break;
                }

                auto* call = gate.awaitWorker();
                const bool ticking = schedule.owner == OwnerKind::wizard;

                if (call == nullptr && ! ticking)
                {
                    destroy();
                    break;
                }

                bool tickFirst = call == nullptr || (ticking && isAfter (call->returnsAt, nextTickAt));

                if (call != nullptr && ticking && call->returnsAt == nextTickAt)
                {
                    const auto tie = (size_t) result.ties++;
                    tickFirst = tie < schedule.tickFirst.size() && schedule.tickFirst[tie];
                }

                eventful = false;

                if (tickFirst)
                {
                    now = nextTickAt;
                    nextTickAt += tickMs;
                    connection->tick();
                }
                else
                {
                    now = call->returnsAt;
                    gate.release();
                    // What the command line's run hears of this call, it hears on its own
                    // thread before its next one: that belongs to this step.
                    gate.awaitWorker();
                }

                if (eventful)
                    result.eventfulSteps.push_back (step);
            }

            judge();
            disk->release();
            return result;
        }

    private:
        using Kind = Call::Kind;
        using EventKind = RunEvent::Kind;

        static Output quietOutput()
        {
            Output output;
            output.quiet = true;
            return output;
        }

        bool isRunning() const { return connection != nullptr || updateRun != nullptr; }

        /** Lets the run go and waits for its worker, answering its calls at once meanwhile. */
        void destroy()
        {
            auto& gate = Gate::instance();
            gate.beginTeardown();
            connection = nullptr;
            // The connection goes at once; its worker comes out of its call on its own.
            if (! turn->waitForWorkers ((int) std::chrono::milliseconds (hungAfter).count()))
                breaks ("ends: the worker never came out after its connection had gone");

            if (updateRun != nullptr)
            {
                updateRun->requestStop (UpdateRun::StopCause::owner);
                commandLine.join();
                updateRun = nullptr;
                settle();
            }

            gate.endTeardown();
        }

        /** The command line's run has returned: its exit status is what it says last, and
            nothing may be written after it. */
        void settle()
        {
            if (commandLineEndings != 1)
                breaks ("once: the command line's run sent " + std::to_string (commandLineEndings) + " endings, not one");

            settled = session.exitStatus();
            endings.push_back ({ "exit status " + std::to_string (*settled), std::nullopt, writes });
            result.ending = endings.back().what;
        }

        //==============================================================================
        // The owners: the wizard's reactions on the message thread, or the command line's
        // session on its run's thread.
        void handleRunEvent (const RunEvent& event) override
        {
            hear (event);

            if (! event.isEnding())
                return;

            // The wizard lets a finished connection go inside the call that reports it, and
            // keeps one that failed until RETRY.
            if (event.kind == EventKind::finished || event.kind == EventKind::startNotWritten)
                destroy();
            else
                rest();
        }

        void handleEvent (const RunEvent& event) override
        {
            if (event.isEnding())
            {
                ++commandLineEndings;
                commandLineEnding = event;
            }

            hear (event);
            session.handleEvent (event);
        }

        /** The command line's session gives up on a stalled run, on the run's thread. */
        void giveUp()
        {
            given = true;
            note ("the command line gives up");
            updateRun->requestStop (UpdateRun::StopCause::owner);
        }

        static std::string endingName (const RunEvent& ending)
        {
            switch (ending.kind)
            {
                case EventKind::connectionFailed: return ending.failure.reason == ConnectionFailure::Reason::noUnit ? "no unit" : "connection failed";
                case EventKind::finished: return ending.check == UpdateCheck::verified ? "up to date" : "up to date, unverified";
                case EventKind::verificationFailed: return "verification failed";
                case EventKind::startNotWritten: return "start not written";
                case EventKind::stopped: return "stopped where it was";
                case EventKind::imageRefused: return "image refused";
                case EventKind::modelAnswered: return "model answered";
                default: return "?";
            }
        }

        void hear (const RunEvent& event)
        {
            switch (event.kind)
            {
                case EventKind::stalled:
                    heard ("no response");
                    result.ending = "no response";
                    rest();
                    break;

                case EventKind::resumed:
                    heard ("resumed");
                    result.ending.clear();
                    restingSince.reset();
                    break;

                default:
                    if (event.isEnding())
                        endingHeard (event);
                    break;
            }
        }

        void heard (const std::string& what)
        {
            eventful = true;
            note ("heard: " + what);

            if (! endings.empty())
                breaks ("quiet: the owner heard " + what + " after " + endings.front().what);
        }

        void endingHeard (const RunEvent& ending)
        {
            const auto what = endingName (ending);
            heard (what);
            endings.push_back ({ what, ending.kind, writes });
            result.ending = what;
            noUnitHeard = noUnitHeard || (ending.kind == EventKind::connectionFailed && ending.failure.reason == ConnectionFailure::Reason::noUnit);
            finishedHeard = finishedHeard || ending.kind == EventKind::finished;
        }

        /** The wizard's run waits on its screen; the command line's run ends by itself. */
        void rest()
        {
            if (schedule.owner == OwnerKind::wizard)
                restingSince = now.load();
        }

        //==============================================================================
        // The unit's side, under the gate's lock.
        uint32_t plan (Call& call) override
        {
            const auto calledAt = now.load();
            call.endingsBefore = endings.size();

            switch (call.kind)
            {
                case Kind::enumerate: return calledAt + schedule.search.enumerateMs;
                case Kind::open: return calledAt + schedule.search.openMs;
                case Kind::write: return calledAt + frameMs;
                case Kind::close:
                case Kind::exit: return calledAt;

                case Kind::read:
                    if (! unit.answers.empty() && ! isAfter (unit.answers.front().at, calledAt + call.waitMs))
                        return isAfter (unit.answers.front().at, calledAt) ? unit.answers.front().at : calledAt;

                    return calledAt + call.waitMs;
            }

            return calledAt;
        }

        void answer (Call& call) override
        {
            eventful = eventful || call.kind != Kind::read;

            switch (call.kind)
            {
                case Kind::enumerate: call.result = schedule.search.listed ? 1 : 0; break;
                case Kind::open: call.result = schedule.search.opens ? 1 : 0; break;
                case Kind::close:
                case Kind::exit: break;
                case Kind::write: take (call); break;

                case Kind::read:
                    call.result = 0;

                    if (readErrorDue)
                    {
                        readErrorDue = false;
                        call.result = -1;
                        note ("a read fails");
                        break;
                    }

                    if (! unit.answers.empty() && ! isAfter (unit.answers.front().at, now.load()))
                    {
                        call.bytes = unit.answers.front().report;
                        call.result = (int) call.bytes.size();
                        unit.answers.pop_front();
                        eventful = true;
                        note ("answer read");
                    }
                    break;
            }
        }

        /** A report of a request reaches the unit; a whole frame is carried out. */
        void take (Call& call)
        {
            call.result = (int) call.bytes.size();
            ++writes;

            if (noUnitHeard)
                breaks ("untouched: a report was written to the unit after \"no unit\" was reported");

            // A write already under way when the run was stopped cannot be called back (the bus
            // holds it as long as it likes): only one begun after the ending breaks the promise.
            // Calls answered at once in a teardown were never planned: they began just now.
            if ((call.planned ? call.endingsBefore : endings.size()) > 0)
                breaks ("quiet: a report was written after the owner heard " + endings.front().what);

            // The command line gives up on a stall inside the call that brings it: its run
            // stops before its next step.
            if (given)
                breaks ("quiet: a report was written after the command line gave up");

            if (const auto payload = incoming.take (call.bytes.data(), call.bytes.size()))
                carryOut (*payload, call);
        }

        void carryOut (const Bytes& payload, Call& call)
        {
            if (payload.empty())
                return;

            const auto command = (BootCommand) payload[0];
            attempt = payload == lastPayload ? attempt + 1 : 1;

            if (payload != lastPayload)
                ++occurrences[command];

            lastPayload = payload;

            // Unplugged right after its answer to the check: the start request never arrives.
            if (command == BootCommand::startApplication && schedule.unit == UnitKind::goneBeforeStart)
            {
                note ("the start request's write fails: the unit is gone");
                call.result = -1;
                return;
            }

            if (const auto& failed = schedule.failed; failed && failed->command == command && failed->occurrence == occurrences[command] && attempt == 1)
            {
                note (std::string (nameOf (failed->kind)) + " " + nameOf (command));

                if (result.faultStep < 0)
                    result.faultStep = step;

                if (failed->kind != FailedCall::Kind::readError)
                    call.result = -1;

                if (failed->kind == FailedCall::Kind::writeLost)
                    return;

                readErrorDue = failed->kind == FailedCall::Kind::readError;
            }

            note (std::string ("the unit takes ") + nameOf (command) + " attempt " + std::to_string (attempt));
            AnswerFault fault;
            const auto& late = schedule.late;

            if (late && late->command == command && late->occurrence == occurrences[command])
            {
                const auto timing = timingOf (command);
                fault.lose = attempt < timing.attempts || ! late->from;

                if (! fault.lose)
                    fault.notBefore = lateAnswerAt (now.load() + timing.timeoutMs);

                if (result.faultStep < 0)
                    result.faultStep = step;
            }

            unit.take (payload, writes, now.load(), fault);
        }

        uint32_t lateAnswerAt (uint32_t timeOutAt) const
        {
            using From = LateAnswer::From;
            const auto& late = *schedule.late;
            auto at = timeOutAt;

            if (*late.from != From::timeOut)
            {
                // Ticks fall on startMs + n * tickMs.
                const auto ticks = (at - startMs) / tickMs + (*late.from == From::firstTick ? 1 : 2);
                at = startMs + ticks * tickMs;
            }

            return at + (uint32_t) late.byMs;
        }

        //==============================================================================
        void judge()
        {
            const bool flashRight = unit.readBack() == image.flash;

            if (finishedHeard && ! (unit.started && flashRight))
                breaks ("true: \"up to date\" reported, the unit " + std::string (unit.started ? "started on a wrong flash" : "not started"));

            if (unit.started && ! finishedHeard && ! stopped)
                breaks ("true: the unit was started, the owner heard " + (endings.empty() ? std::string ("nothing") : endings.front().what));

            if (settled && *settled == ExitStatus::updated && ! (unit.started && flashRight))
                breaks ("true: the command line's exit status 0 for a unit not started on the image");

            if (noUnitHeard && writes > 0)
                breaks ("untouched: \"no unit\" reported, and reports written to the unit");

            if (noUnitHeard && unit.started)
                breaks ("untouched: \"no unit\" reported of a unit that was updated");

            const bool erased = occurrences.count (BootCommand::erase) > 0;

            if ((schedule.unit == UnitKind::inUse || schedule.unit == UnitKind::unsupported) && erased)
                breaks ("untouched: a unit " + std::string (schedule.unit == UnitKind::inUse ? "another copy holds" : "of a model this version cannot update")
                        + " was erased");

            if (heardEnding (EventKind::verificationFailed) && (unit.started || flashRight))
                breaks ("true: \"verification failed\" of a unit " + std::string (unit.started ? "that was started" : "whose flash is right"));

            if (heardEnding (EventKind::startNotWritten) && unit.started)
                breaks ("true: \"start not written\" of a unit that started");

            if (commandLineEnding && commandLineEnding->kind == EventKind::stopped && commandLineEnding->flashTouched != erased)
                breaks (std::string ("true: a run stopped ") + (erased ? "after" : "before") + " the erase said it was "
                        + (erased ? "before" : "after"));

            // The command line's exit status is that of the run's ending; a stop of the user's
            // says whether the erase had gone out, unless an ending came first.
            if (settled)
            {
                const bool stoppedThere = commandLineEnding && commandLineEnding->kind == EventKind::stopped;
                const auto expected = stoppedThere && commandLineEnding->stoppedByUser ? (erased ? ExitStatus::stopped : ExitStatus::interrupted)
                                      : stoppedThere                                       ? ExitStatus::noResponse
                                      : unit.started                                       ? ExitStatus::updated
                                      : heardEnding (EventKind::verificationFailed)        ? ExitStatus::verificationFailed
                                      : heardEnding (EventKind::startNotWritten)           ? ExitStatus::startNotWritten
                                      : schedule.unit == UnitKind::unsupported && ! erased ? ExitStatus::unsupportedModel
                                      : schedule.unit == UnitKind::inUse                   ? ExitStatus::inUse
                                                                                           : *settled;

                if (*settled != expected)
                    breaks ("true: the command line's exit status " + std::to_string (*settled) + " where the run ended as "
                            + std::to_string (expected) + " says");
            }
        }

        bool heardEnding (RunEvent::Kind kind) const
        {
            return std::any_of (endings.begin(), endings.end(), [kind] (const Ending& e) { return e.kind == kind; });
        }

        void note (const std::string& line)
        {
            if (logging)
                result.log += "  " + std::to_string ((uint32_t) (now.load() - startMs)) + " ms: " + line + "\n";
        }

        void breaks (const std::string& what)
        {
            note ("BROKEN " + what);

            if (std::find (result.broken.begin(), result.broken.end(), what) == result.broken.end())
                result.broken.push_back (what);
        }

        //==============================================================================
        struct Ending
        {
            std::string what;
            std::optional<RunEvent::Kind> kind;   // none: the command line's exit status
            int writesBefore = 0;
        };

        const Schedule schedule;
        const bool logging;
        const Image& image;
        Unit unit;
        UpdateSession session;
        const std::shared_ptr<HidapiTurn> turn = std::make_shared<HidapiTurn>();
        std::unique_ptr<BootLoader> connection;   // the wizard's
        std::unique_ptr<UpdateRun> updateRun;     // the command line's, run on commandLine
        std::thread commandLine;
        Result result;

        std::atomic<uint32_t> now { startMs };
        uint32_t nextTickAt = startMs + tickMs;
        int step = 0;
        bool eventful = false;
        std::optional<uint32_t> restingSince;
        bool given = false;   // the command line has given up on the run
        bool stopped = false;
        std::optional<int> settled;
        int commandLineEndings = 0;
        std::optional<RunEvent> commandLineEnding;

        std::vector<Ending> endings;
        bool noUnitHeard = false;
        bool finishedHeard = false;

        int writes = 0;
        bool readErrorDue = false;  // the next read fails
        RequestAssembler incoming;
        Bytes lastPayload;
        int attempt = 0;
        std::map<BootCommand, int> occurrences;
    };

    //==============================================================================
    /** Ends the program if a run's teardown hangs: a connection that never lets its worker go. */
    class Watchdog
    {
    public:
        void arm (const std::string& schedule)
        {
            const std::lock_guard<std::mutex> hold (lock);
            current = schedule;
            armedAt = std::chrono::steady_clock::now();
        }

        Watchdog()
            : thread ([this] { watch(); })
        {
        }

        ~Watchdog()
        {
            {
                const std::lock_guard<std::mutex> hold (lock);
                done = true;
            }

            wake.notify_all();
            thread.join();
        }

    private:
        void watch()
        {
            std::unique_lock<std::mutex> hold (lock);

            while (! done)
            {
                wake.wait_for (hold, std::chrono::seconds (1));

                if (! done && std::chrono::steady_clock::now() - armedAt > hungAfter)
                {
                    std::fprintf (stderr, "ends: a run did not end: %s\n", current.c_str());
                    std::abort();
                }
            }
        }

        std::mutex lock;
        std::condition_variable wake;
        std::string current;
        std::chrono::steady_clock::time_point armedAt = std::chrono::steady_clock::now();
        bool done = false;
        std::thread thread;
    };

    struct Tally
    {
        int schedules = 0;
        std::map<std::string, int> endings;
        std::map<std::string, int> broken;
        std::string firstBroken;   // the first broken schedule, with its log
        int firstBrokenAt = 0;     // its number among the schedules
        double firstBrokenAfter = 0;   // seconds into the exploration
        double seconds = 0;
    };

    /** The sanitizer suites' short form (QUELBRIN_EXPLORE_FAULTS set, as for the fault
        explorer): fewer late answers, and one tick taken first at a tie instead of two. */
    bool shortForm()
    {
        return std::getenv ("QUELBRIN_EXPLORE_FAULTS") != nullptr;
    }

    /** The long form (scripts/explore): a failed call at every kind of request. */
    bool longForm()
    {
        return std::getenv ("QUELBRIN_EXPLORE_EVERY_WRITE") != nullptr;
    }

    /** The deviations from time order a schedule may take at ties. */
    int tiesPerSchedule()
    {
        return shortForm() ? 1 : 2;
    }

    /** Tries every order of ties (up to the bound of ticks taken first), and then a stop before
        every eventful step of the schedule in time order. */
    class Explorer
    {
    public:
        void explore (Schedule base)
        {
            std::vector<std::vector<bool>> orders { {} };
            std::vector<int> eventful;
            int firstStop = 0;

            while (! orders.empty())
            {
                base.tickFirst = orders.back();
                orders.pop_back();
                const auto result = runOne (base);
                const auto taken = (int) std::count (base.tickFirst.begin(), base.tickFirst.end(), true);

                if (base.tickFirst.empty())
                {
                    eventful = result.eventfulSteps;
                    firstStop = std::max (0, result.faultStep);
                }

                for (auto tie = (int) base.tickFirst.size(); tie < result.ties && taken < maxTies; ++tie)
                {
                    auto order = base.tickFirst;
                    order.resize ((size_t) tie, false);
                    order.push_back (true);
                    orders.push_back (order);
                }
            }

            base.tickFirst.clear();

            // Stops before the late request add nothing to those of a clean run's schedule.
            for (auto step : eventful)
                for (auto stopAt : { step, step + 1 })
                    if (stopAt >= firstStop)
                {
                    base.stopAt = stopAt;
                    runOne (base);
                }
        }

        /** The schedule alone, in time order, with no stop added. */
        void runOnly (const Schedule& schedule) { runOne (schedule); }

        Tally tally;

    private:
        Result runOne (const Schedule& schedule)
        {
            watchdog.arm (schedule.describe());
            auto result = ScheduleRun (schedule, false).run();
            ++tally.schedules;
            ++tally.endings[result.ending.empty() ? "stopped" : result.ending];

            for (const auto& broken : result.broken)
                ++tally.broken[broken];

            if (! result.broken.empty() && tally.firstBroken.empty())
            {
                tally.firstBrokenAt = tally.schedules;
                tally.firstBrokenAfter = std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count();
                tally.firstBroken = schedule.describe() + "\n" + ScheduleRun (schedule, true).run().log;
            }

            return result;
        }

        const int maxTies = tiesPerSchedule();
        const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
        Watchdog watchdog;
    };

    std::string report (const Tally& tally)
    {
        std::ostringstream text;
        text << tally.schedules << " schedules in " << tally.seconds << " s; endings:";

        for (const auto& [ending, count] : tally.endings)
            text << " " << ending << " " << count << ";";

        for (const auto& [broken, count] : tally.broken)
            text << "\n  broken " << count << " times: " << broken;

        if (! tally.firstBroken.empty())
            text << "\nthe first broken, schedule " << tally.firstBrokenAt << " after " << tally.firstBrokenAfter
                 << " s: " << tally.firstBroken;

        return text.str();
    }

    template <typename Explore>
    Tally timed (Explore&& explore)
    {
        const auto began = std::chrono::steady_clock::now();
        Explorer explorer;
        explore (explorer);
        explorer.tally.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count();
        std::printf ("%s\n", report (explorer.tally).c_str());
        return explorer.tally;
    }

    void expectKept (const Tally& tally)
    {
        EXPECT_TRUE (tally.broken.empty()) << report (tally);
    }

    class ConnectionSchedules : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            // The lock that keeps the computer awake is asked of no bus at all.
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quelbrin-explorer-no-bus", 1);
        }
    };

    TEST_F (ConnectionSchedules, ACleanRunUpdatesTheUnitAndSaysSo)
    {
        for (auto owner : { OwnerKind::wizard, OwnerKind::commandLine })
        {
            Schedule schedule;
            schedule.search = searches[0];
            schedule.owner = owner;
            const auto result = ScheduleRun (schedule, true).run();
            EXPECT_TRUE (result.broken.empty()) << result.log;
            EXPECT_EQ (result.ending, owner == OwnerKind::wizard ? "up to date" : "exit status 0") << result.log;
        }
    }

    TEST_F (ConnectionSchedules, EverySearchAroundTheDeadlineEndsOnceAndLeavesAUnitCalledMissingUntouched)
    {
        expectKept (timed ([] (Explorer& explorer) {
            for (auto owner : { OwnerKind::wizard, OwnerKind::commandLine })
                for (const auto& search : searches)
                {
                    Schedule schedule;
                    schedule.search = search;
                    schedule.owner = owner;
                    explorer.explore (schedule);
                }
        }));
    }

    TEST_F (ConnectionSchedules, EveryEndingAndEveryFailedCallIsReportedAsTheRunEnded)
    {
        using Failed = FailedCall::Kind;
        const UnitKind units[] = { UnitKind::refused, UnitKind::unsupported, UnitKind::inUse, UnitKind::goneBeforeStart };
        // The first request, the first of the programming and the check; in the long form the
        // erase and a later program request too. The sanitizers' short form leaves out programming.
        std::vector<std::pair<BootCommand, int>> requests { { BootCommand::identify, 1 }, { BootCommand::readChecksum, 1 } };

        if (! shortForm())
            requests.insert (requests.begin() + 1, { BootCommand::writeRecords, 1 });

        if (longForm())
            requests.insert (requests.begin() + 1, { { BootCommand::erase, 1 }, { BootCommand::writeRecords, 3 } });

        const auto tally = timed ([&] (Explorer& explorer) {
            for (auto owner : { OwnerKind::wizard, OwnerKind::commandLine })
            {
                for (auto unit : units)
                {
                    Schedule schedule;
                    schedule.search = searches[0];
                    schedule.owner = owner;
                    schedule.unit = unit;
                    explorer.explore (schedule);
                }

                for (const auto& [command, occurrence] : requests)
                    for (auto kind : { Failed::writeTaken, Failed::writeLost, Failed::readError })
                    {
                        Schedule schedule;
                        schedule.search = searches[0];
                        schedule.owner = owner;
                        schedule.failed = FailedCall { command, occurrence, kind };
                        explorer.explore (schedule);
                    }
            }
        });
        expectKept (tally);

        // Every ending is reached: the explorer goes where the product can go.
        for (const char* ending : { "verification failed", "connection failed", "start not written", "up to date", "exit status 5",
                                    "exit status 6", "exit status 8", "exit status 10", "exit status 0" })
            EXPECT_GT (tally.endings.count (ending), 0u) << ending;
    }

    /** For each owner, a run to its end, a refusal, and a stall (the command line gives up
        on it), in time order: what a fault beside the run must hold up none of. */
    void runThreeEndings (Explorer& explorer, RecordKind record)
    {
        for (auto owner : { OwnerKind::wizard, OwnerKind::commandLine })
        {
            Schedule schedule;
            schedule.search = searches[0];
            schedule.owner = owner;
            schedule.record = record;
            explorer.runOnly (schedule);
            schedule.unit = UnitKind::refused;
            explorer.runOnly (schedule);
            schedule.unit = UnitKind::good;
            schedule.late = LateAnswer { BootCommand::writeRecords, 1, {}, 0 };
            explorer.runOnly (schedule);
        }
    }

    void expectThreeEndingsReached (const Tally& tally)
    {
        for (const char* ending : { "up to date", "verification failed", "no response", "exit status 0", "exit status 7", "exit status 8" })
            EXPECT_GT (tally.endings.count (ending), 0u) << ending;
    }

    TEST_F (ConnectionSchedules, ARecordWhoseDiskHangsOrFailsHoldsUpNoEnding)
    {
        // The watchdog ends the program if a teardown waits for the disk.
        const auto tally = timed ([] (Explorer& explorer) {
            for (auto record : { RecordKind::diskHangs, RecordKind::diskFails })
                runThreeEndings (explorer, record);
        });
        expectKept (tally);
        expectThreeEndingsReached (tally);
    }

    /** A system bus that takes the connection and never answers: logind's lock is asked of it
        and never granted nor refused. */
    class HangingBus
    {
    public:
        HangingBus()
        {
            const auto path = "/tmp/quelbrin-explorer-" + std::to_string (::getpid()) + "-bus";
            ::unlink (path.c_str());
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf (address.sun_path, sizeof (address.sun_path), "%s", path.c_str());
            listener = ::socket (AF_UNIX, SOCK_STREAM, 0);

            if (listener >= 0 && ::bind (listener, (const sockaddr*) &address, sizeof (address)) == 0 && ::listen (listener, backlog) == 0)
                busAddress = "unix:path=" + path;

            socketPath = path;
        }

        ~HangingBus()
        {
            ::close (listener);
            ::unlink (socketPath.c_str());
        }

        std::string busAddress;   // empty: none could be made

    private:
        static constexpr int backlog = 16;
        int listener = -1;
        std::string socketPath;
    };

    TEST_F (ConnectionSchedules, ABusThatNeverAnswersHoldsUpNoEnding)
    {
        const HangingBus bus;
        ASSERT_FALSE (bus.busAddress.empty());
        const auto* before = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string restored = before != nullptr ? before : "";
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus.busAddress.c_str(), 1);

        const auto tally = timed ([] (Explorer& explorer) { runThreeEndings (explorer, RecordKind::none); });

        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", restored.c_str(), 1);
        expectKept (tally);
        expectThreeEndingsReached (tally);
    }

    TEST_F (ConnectionSchedules, EveryLateAnswerAroundAStallIsReportedAsTheRunEnded)
    {
        using From = LateAnswer::From;
        std::vector<LateAnswer> late { { BootCommand::identify, 1, {}, 0 }, { BootCommand::readChecksum, 1, {}, 0 } };
        std::vector<std::pair<std::optional<From>, int>> offsets { { From::firstTick, 0 }, { std::nullopt, 0 } };

        // A millisecond either side of the time-out, and the tick after it, which may be the
        // tick that reports the stall: the command line gives up there while the answer comes.
        // The long form (scripts/explore) also the erase, a later program request, the
        // time-out itself, a millisecond either side of that tick, and the next one.
        if (! shortForm())
        {
            late.insert (late.begin() + 1, { BootCommand::writeRecords, 1, {}, 0 });
            offsets.insert (offsets.begin(), { { From::timeOut, -1 }, { From::timeOut, 1 } });
        }

        if (longForm())
        {
            late.insert (late.end() - 1, { { BootCommand::erase, 1, {}, 0 }, { BootCommand::writeRecords, 3, {}, 0 } });
            offsets.insert (offsets.end() - 2, { { From::timeOut, 0 }, { From::firstTick, -1 }, { From::firstTick, 1 }, { From::secondTick, 0 } });
        }

        expectKept (timed ([&] (Explorer& explorer) {
            for (auto owner : { OwnerKind::wizard, OwnerKind::commandLine })
                for (auto answer : late)
                    for (auto offset : offsets)
                    {
                        Schedule schedule;
                        schedule.search = searches[0];
                        schedule.owner = owner;
                        answer.from = offset.first;
                        answer.byMs = offset.second;
                        schedule.late = answer;
                        explorer.explore (schedule);
                    }
        }));
    }
}
