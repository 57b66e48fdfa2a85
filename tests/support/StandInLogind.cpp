/*
 * Runs a private dbus-daemon as a child process and, on a thread of its own, an sd-bus service
 * that answers Inhibit calls. A call passes through grants(), record() and grant(): a granted one
 * is answered with the write end of a new pipe, while the read end stays in held, which serve()
 * polls beside the bus. A hang-up there means that the client let go, and released() marks the
 * record. The test's thread shares inhibitors and start with the serving thread under lock, and
 * changed signals their updates.
 */
#include "tests/support/StandInLogind.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{
    constexpr const char* logindName = "org.freedesktop.login1";
    constexpr const char* logindObject = "/org/freedesktop/login1";
    constexpr const char* logindManager = "org.freedesktop.login1.Manager";

    constexpr int daemonStartMs = StandInLogind::patienceMs;

    int msUntil (std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
        return left > 0 ? (int) left : 0;
    }

    /** sd-bus gives its next time-out as an absolute CLOCK_MONOTONIC time in µs; poll wants ms from now. */
    int pollTimeoutFor (sd_bus* bus)
    {
        uint64_t when = 0;

        // UINT64_MAX means that sd-bus has no time-out pending; -1 then lets poll wait until a
        // descriptor is ready.
        if (sd_bus_get_timeout (bus, &when) < 0 || when == UINT64_MAX)
            return -1;

        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        const auto nowUs = (uint64_t) now.tv_sec * 1000000u + (uint64_t) now.tv_nsec / 1000u;
        // Rounded up, so that poll does not wake before the time-out is due: 1 µs left gives 1 ms,
        // 1500 µs gives 2 ms.
        return when <= nowUs ? 0 : (int) ((when - nowUs + 999u) / 1000u);
    }
}

//==============================================================================
PrivateBus::PrivateBus()
{
    int pipeEnds[2];

    // Close-on-exec keeps both pipe ends out of the daemon; the copy that dup2 puts on standard
    // output does not carry the flag and survives exec.
    if (::pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return;

    daemon = ::fork();

    if (daemon == 0)
    {
        // The daemon ends with the thread that started it, also when a test crashes.
        ::prctl (PR_SET_PDEATHSIG, SIGTERM);
        ::dup2 (pipeEnds[1], STDOUT_FILENO);
        ::execlp ("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", (char*) nullptr);
        ::_exit (127);
    }

    ::close (pipeEnds[1]);
    // With the parent's write end closed, a daemon that exits early (127 when exec fails) shows as
    // end of file below, not as a full wait.
    output = pipeEnds[0];

    if (daemon < 0)
        return;

    // Its first line is the address, written once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (daemonStartMs);
    std::string line;

    // The line may arrive in pieces, so reads are gathered up to the newline. A time-out, an error
    // or end of file returns with address still empty.
    while (line.find ('\n') == std::string::npos)
    {
        pollfd readable { output, POLLIN, 0 };

        if (::poll (&readable, 1, msUntil (deadline)) <= 0)
            return;

        char buffer[256];
        const auto got = ::read (output, buffer, sizeof (buffer));

        if (got <= 0)
            return;

        line.append (buffer, (size_t) got);
    }

    address = line.substr (0, line.find ('\n'));
}

PrivateBus::~PrivateBus()
{
    // daemon is still -1 when the pipe or the fork failed, and kill (-1) would signal every
    // process this user may signal.
    if (daemon > 0)
    {
        ::kill (daemon, SIGTERM);
        ::waitpid (daemon, nullptr, 0);
    }

    if (output >= 0)
        ::close (output);
}

//==============================================================================
StandInLogind::StandInLogind (const std::string& busAddress, Listener listenerToCall, bool answersCalls, Policy policyToApply)
    : listener (std::move (listenerToCall)),
      answers (answersCalls),
      policy (policyToApply)
{
    if (::pipe2 (wake, O_CLOEXEC) != 0)
    {
        start = Start::failed;
        return;
    }

    // Started only once the wake pipe exists, since serve() polls it.
    thread = std::thread ([this, busAddress] { serve (busAddress); });

    // If the thread has not reported within patienceMs, the constructor returns all the same, and
    // isServing() is false while start is still at starting.
    std::unique_lock<std::mutex> held (lock);
    changed.wait_for (held, std::chrono::milliseconds (patienceMs), [this] { return start != Start::starting; });
}

StandInLogind::~StandInLogind()
{
    // The byte makes wake[0] readable, which ends the loop in serve(). The pipe is closed only
    // after the join, because the thread polls it until then.
    if (thread.joinable())
    {
        const char stop = 0;
        [[maybe_unused]] const auto written = ::write (wake[1], &stop, 1);
        thread.join();
    }

    for (auto end : wake)
        if (end >= 0)
            ::close (end);
}

bool StandInLogind::isServing() const
{
    const std::lock_guard<std::mutex> held (lock);
    return start == Start::serving;
}

std::vector<StandInLogind::Inhibitor> StandInLogind::getInhibitors() const
{
    const std::lock_guard<std::mutex> held (lock);
    return inhibitors;
}

bool StandInLogind::waitUntil (const std::function<bool (const std::vector<Inhibitor>&)>& condition) const
{
    // condition runs with lock held, so it must not call isServing() or getInhibitors(), which
    // take the same mutex.
    std::unique_lock<std::mutex> held (lock);
    return changed.wait_for (held, std::chrono::milliseconds (patienceMs), [&] { return condition (inhibitors); });
}

void StandInLogind::serve (std::string busAddress)
{
    // A member's lambda, so that it may hand the call to the private inhibit().
    static const sd_bus_message_handler_t onInhibit = [] (sd_bus_message* message, void* userData, sd_bus_error*) -> int {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;

        if (const auto read = sd_bus_message_read (message, "ssss", &what, &who, &why, &mode); read < 0)
            return read;

        auto& self = *static_cast<StandInLogind*> (userData);
        const auto granted = self.grants (what);
        // Recorded before any reply goes out, so a client that has its answer is already in the
        // list. A call that will get no answer is recorded as not granted, whatever the policy
        // says.
        const auto index = self.record ({ what, who, why, mode, granted && self.answers });

        if (! self.answers)
            return 1;   // handled: no reply, and none is ever sent

        if (! granted)
            return sd_bus_reply_method_errorf (message, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");

        const auto writeEnd = self.grant (index);

        if (writeEnd < 0)
            return -errno;

        // The answer carries a copy: only the client's copies are left once it is sent.
        const auto replied = sd_bus_reply_method_return (message, "h", writeEnd);
        ::close (writeEnd);
        return replied;
    };

    static const sd_bus_vtable manager[] = {
        SD_BUS_VTABLE_START (0),
        SD_BUS_METHOD ("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END
    };

    sd_bus* bus = nullptr;
    sd_bus_slot* object = nullptr;
    auto result = sd_bus_new (&bus);

    if (result >= 0)
        result = sd_bus_set_address (bus, busAddress.c_str());

    if (result >= 0)
        result = sd_bus_set_bus_client (bus, 1);

    if (result >= 0)
        result = sd_bus_start (bus);

    // The object is added before the name is requested, so that a client that finds the name also
    // finds the manager. Once a step fails, the later ones are skipped and result keeps the error.
    if (result >= 0)
        result = sd_bus_add_object_vtable (bus, &object, logindObject, logindManager, manager, this);

    if (result >= 0)
        result = sd_bus_request_name (bus, logindName, 0);

    {
        const std::lock_guard<std::mutex> guard (lock);
        start = result >= 0 ? Start::serving : Start::failed;
    }

    changed.notify_all();

    while (result >= 0)
    {
        // Drained before polling: messages that sd-bus has already read into its own queue would
        // not make the descriptor readable again.
        while ((result = sd_bus_process (bus, nullptr)) > 0)
        {
        }

        if (result < 0)
            break;

        // Rebuilt for each round, as held and the bus's events change. Entry 0 is the wake pipe,
        // entry 1 the bus, and entry 2 + i belongs to held[i].
        std::vector<pollfd> watched { { wake[0], POLLIN, 0 }, { sd_bus_get_fd (bus), (short) sd_bus_get_events (bus), 0 } };

        for (const auto& lockHeld : held)
            watched.push_back ({ lockHeld.readEnd, POLLIN, 0 });

        // An interrupted poll leaves revents at the zeros set above, so the round finds nothing
        // and the loop starts again.
        if (::poll (watched.data(), (nfds_t) watched.size(), pollTimeoutFor (bus)) < 0 && errno != EINTR)
            break;

        if (watched[0].revents != 0)
            break;

        // The client's copies of the write end are all closed: the pipe hangs up.
        for (size_t i = held.size(); i-- > 0;)
        {
            if ((watched[2 + i].revents & (POLLHUP | POLLERR)) == 0)
                continue;

            released (held[i]);
            // Going backwards, an erase shifts only entries already looked at, so 2 + i still
            // matches held[i].
            held.erase (held.begin() + (std::ptrdiff_t) i);
        }
    }

    // Locks still held at the end are closed without released(): their records keep released at
    // false and the listener is not called.
    for (const auto& lockHeld : held)
        ::close (lockHeld.readEnd);

    held.clear();
    // Both calls accept null, which object and bus may still be when an early step failed.
    sd_bus_slot_unref (object);
    sd_bus_flush_close_unref (bus);

    const std::lock_guard<std::mutex> guard (lock);

    if (start == Start::starting)
        start = Start::failed;
}

bool StandInLogind::grants (const std::string& what) const
{
    if (policy == Policy::grantsAll)
        return true;

    // The whole mask is compared: "sleep" is granted, "sleep:idle" is not.
    return what == "sleep" || what == "idle";
}

size_t StandInLogind::record (Inhibitor call)
{
    size_t index = 0;

    {
        const std::lock_guard<std::mutex> guard (lock);
        // Entries are not removed from inhibitors, so the index stays good for released().
        index = inhibitors.size();
        inhibitors.push_back (call);
    }

    // Called without the lock, so that a listener may use getInhibitors().
    if (listener)
        listener (index, call);

    changed.notify_all();
    return index;
}

int StandInLogind::grant (size_t index)
{
    int ends[2];

    if (::pipe2 (ends, O_CLOEXEC) != 0)
        return -1;

    // The caller owns the returned write end and must close it after replying, or the pipe would
    // not hang up when the client lets go.
    held.push_back ({ index, ends[0] });
    return ends[1];
}

// Leaves the entry in held; serve() erases it afterwards, so lockHeld stays valid throughout.
void StandInLogind::released (const Held& lockHeld)
{
    ::close (lockHeld.readEnd);
    Inhibitor call;

    {
        const std::lock_guard<std::mutex> guard (lock);
        inhibitors[lockHeld.index].released = true;
        call = inhibitors[lockHeld.index];
    }

    if (listener)
        listener (lockHeld.index, call);

    changed.notify_all();
}
