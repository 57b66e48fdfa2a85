#include "bootloader/SleepInhibitor.h"

#include <chrono>

#if defined(__linux__)
#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#elif defined(_WIN32)
#include <windows.h>

#include <string>
#endif

namespace
{
    const char* const inhibitorThreadName = "Quelbrin sleep inhibitor";

    // The thread only waits: on the system's answer, then for the end of the run.
    constexpr int waitForThread = -1;
}

//==============================================================================
SleepInhibitor::SleepInhibitor()
    : juce::Thread (inhibitorThreadName)
{
    startThread();
}

SleepInhibitor::~SleepInhibitor()
{
    letGo();
}

void SleepInhibitor::letGo()
{
    // The request looks every step whether it should give up, so this returns within one.
    stopThread (waitForThread);
}

juce::String SleepInhibitor::describe() const
{
    switch (getState())
    {
        case State::asking: return "Asking the system to keep the computer awake";
        case State::held: return "The computer is kept awake: " + detail;
        case State::unavailable: return "The computer could not be kept awake: " + detail;
    }

    return {};
}

void SleepInhibitor::settle (State outcome, const juce::String& detailText)
{
    detail = detailText;
    state = outcome;
}

//==============================================================================
#if defined(__linux__)

namespace
{
    constexpr const char* logindService = "org.freedesktop.login1";
    constexpr const char* logindObject = "/org/freedesktop/login1";
    constexpr const char* logindManager = "org.freedesktop.login1.Manager";

    // Each kind is asked for on its own: policy grants them one by one (a user who is not at
    // the seat, over SSH, may get sleep and idle but not shutdown), and logind checks a mask of
    // several against a stricter action. Sleep; idle, so that a desktop set to suspend when
    // idle does not; shutdown, so that one asked for mid-run is held up and says why.
    constexpr const char* inhibitedKinds[] = { "sleep", "idle", "shutdown" };
    constexpr size_t kindCount = std::size (inhibitedKinds);
    // A delay lock would hold sleep back a few seconds only, far less than an update takes.
    constexpr const char* blockMode = "block";

    constexpr uint64_t microsecondsPerMillisecond = 1000;
    constexpr int lowestDescriptorKept = 3;   // never one of the standard streams

    /** What logind answered to one Inhibit call, as the reply's callback found it. */
    struct InhibitReply
    {
        bool answered = false;
        bool timedOut = false;   // sd-bus answered for logind: the call's time-out passed
        int descriptor = -1;     // our own copy: the lock lasts until it is closed
        juce::String error;
    };

    int takeInhibitReply (sd_bus_message* message, void* userData, sd_bus_error*)
    {
        auto& reply = *static_cast<InhibitReply*> (userData);
        reply.answered = true;

        if (const auto* error = sd_bus_message_get_error (message); error != nullptr)
        {
            reply.timedOut = sd_bus_error_has_name (error, SD_BUS_ERROR_NO_REPLY) != 0;
            reply.error = juce::String (error->name) + (error->message != nullptr ? juce::String (": ") + error->message : juce::String());
            return 0;
        }

        int descriptor = -1;

        if (sd_bus_message_read (message, "h", &descriptor) < 0)
        {
            reply.error = "its answer held no file descriptor";
            return 0;
        }

        // The message closes the descriptor it holds when it goes: the lock lives in a copy.
        reply.descriptor = ::fcntl (descriptor, F_DUPFD_CLOEXEC, lowestDescriptorKept);

        if (reply.descriptor < 0)
            reply.error = "its file descriptor could not be kept";

        return 0;
    }

    juce::String errorText (int negativeErrno)
    {
        return std::strerror (-negativeErrno);
    }

    /** "sleep", "sleep and idle", "sleep, idle and shutdown". */
    juce::String listed (const juce::StringArray& items)
    {
        if (items.size() < 2)
            return items.joinIntoString ({});

        return items.joinIntoString (", ", 0, items.size() - 1) + " and " + items[items.size() - 1];
    }
}

void SleepInhibitor::run()
{
    // sd_bus_open_system connects where DBUS_SYSTEM_BUS_ADDRESS says, as every D-Bus client does.
    sd_bus* bus = nullptr;

    if (const auto opened = sd_bus_open_system (&bus); opened < 0)
    {
        settle (State::unavailable, "no system bus (" + errorText (opened) + ")");
        return;
    }

    // Asked asynchronously, every kind at once, and answered in steps, so that the end of the
    // run never waits for a bus that is slow to answer, or to let us in at all.
    std::array<InhibitReply, kindCount> replies;
    std::array<sd_bus_slot*, kindCount> pending {};
    auto result = 0;

    for (size_t kind = 0; kind < kindCount && result >= 0; ++kind)
    {
        sd_bus_message* call = nullptr;
        result = sd_bus_message_new_method_call (bus, &call, logindService, logindObject, logindManager, "Inhibit");

        if (result >= 0)
            result = sd_bus_message_append (call, "ssss", inhibitedKinds[kind], holder, reason, blockMode);

        if (result >= 0)
            result = sd_bus_call_async (bus, &pending[kind], call, takeInhibitReply, &replies[kind], (uint64_t) requestTimeoutMs * microsecondsPerMillisecond);

        sd_bus_message_unref (call);
    }

    const auto allAnswered = [&replies] {
        return std::all_of (replies.begin(), replies.end(), [] (const InhibitReply& reply) { return reply.answered; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (requestTimeoutMs);

    while (result >= 0 && ! allAnswered() && ! threadShouldExit() && std::chrono::steady_clock::now() < deadline)
    {
        result = sd_bus_process (bus, nullptr);

        // Nothing left to do for now: wait for the bus, one step at most.
        if (result == 0)
            result = sd_bus_wait (bus, (uint64_t) requestStepMs * microsecondsPerMillisecond);
    }

    // A reply that comes after this goes with the connection, and logind sees the lock dropped.
    for (auto* slot : pending)
        sd_bus_slot_unref (slot);

    sd_bus_close_unref (bus);

    // Whatever was granted is kept; the record says which kinds, and why the others are not.
    juce::StringArray held, refused, unanswered;

    for (size_t kind = 0; kind < kindCount; ++kind)
    {
        const auto& reply = replies[kind];

        if (reply.descriptor >= 0)
        {
            held.add (inhibitedKinds[kind]);
            descriptors.push_back (reply.descriptor);
        }
        else if (reply.answered && ! reply.timedOut)
        {
            refused.add (juce::String (inhibitedKinds[kind]) + " (" + reply.error + ")");
        }
        else
        {
            unanswered.add (inhibitedKinds[kind]);
        }
    }

    juce::String notHeld;

    if (! refused.isEmpty())
        notHeld << "logind refused " << listed (refused);

    if (! unanswered.isEmpty())
    {
        notHeld << (notHeld.isEmpty() ? "" : "; ") << listed (unanswered) << ": ";

        if (result < 0)
            notHeld << "the system bus failed (" << errorText (result) << ")";
        else if (threadShouldExit())
            notHeld << "given up before logind answered";
        else
            notHeld << "logind did not answer within " << juce::String (requestTimeoutMs) << " ms";
    }

    if (held.isEmpty())
    {
        settle (State::unavailable, notHeld);
        return;
    }

    settle (State::held, "logind's block inhibitor for " + listed (held) + (notHeld.isEmpty() ? juce::String() : "; " + notHeld));

    while (! threadShouldExit())
        wait (-1);

    for (auto descriptor : descriptors)
        ::close (descriptor);

    descriptors.clear();
}

//==============================================================================
#elif defined(_WIN32)

void SleepInhibitor::run()
{
    // The reason is what `powercfg /requests` shows next to the program.
    std::wstring reasonText (juce::String (reason).toWideCharPointer());
    REASON_CONTEXT context {};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = reasonText.data();

    const auto request = PowerCreateRequest (&context);

    if (request == INVALID_HANDLE_VALUE)
    {
        settle (State::unavailable, "no power request (error " + juce::String ((int) GetLastError()) + ")");
        return;
    }

    if (! PowerSetRequest (request, PowerRequestSystemRequired))
    {
        settle (State::unavailable, "the power request was refused (error " + juce::String ((int) GetLastError()) + ")");
        CloseHandle (request);
        return;
    }

    settle (State::held, "a power request that keeps the system awake");

    while (! threadShouldExit())
        wait (-1);

    PowerClearRequest (request, PowerRequestSystemRequired);
    CloseHandle (request);
}

//==============================================================================
#else

void SleepInhibitor::run()
{
    settle (State::unavailable, "not on this system");
}

#endif
