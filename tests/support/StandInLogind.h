#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

/** A D-Bus bus of the test's own, given to the code under test as its system bus: a
    dbus-daemon with the session bus's rules (any client may own any name), ended with it,
    or with the thread that made it if that goes first (a crashed test leaves no daemon). */
class PrivateBus final
{
public:
    /** Starts dbus-daemon and waits for it to say where it listens. */
    PrivateBus();

    /** Ends the daemon. */
    ~PrivateBus();

    /** The bus's address, for DBUS_SYSTEM_BUS_ADDRESS; empty when the daemon did not start. */
    const std::string& getAddress() const noexcept { return address; }

    /** An address where nothing listens: a client finds no bus at all. */
    static constexpr const char* nowhere = "unix:path=/nonexistent/quelbrin-test-no-bus";

    PrivateBus (const PrivateBus&) = delete;
    PrivateBus& operator= (const PrivateBus&) = delete;

private:
    pid_t daemon = -1;
    int output = -1;   // the daemon's standard output, kept open so that it never meets a closed pipe
    std::string address;
};

/** Stands in for logind on a bus: owns org.freedesktop.login1 and answers the manager's
    Inhibit with one end of a pipe, as logind answers with a FIFO, or refuses it as polkit
    would. It keeps the other end and watches it: when every copy the client holds is closed,
    the lock is released. */
class StandInLogind final
{
public:
    /** One Inhibit call, as it came. */
    struct Inhibitor
    {
        std::string what, who, why, mode;
        bool granted = false;
        bool released = false;
    };

    /** Which calls policy grants. */
    enum class Policy
    {
        grantsAll,     // a user at the seat
        notAtTheSeat   // as polkit's defaults for a user over SSH: sleep and idle alone;
                       // shutdown, and every mask of several kinds, refused
    };

    /** Called on the stand-in's thread once a call has been recorded and once a lock is
        released, with its index in the order of the calls. */
    using Listener = std::function<void (size_t index, const Inhibitor&)>;

    /** Connects to the bus at busAddress and takes logind's name; isServing() says whether
        it could. A stand-in that does not answer records each call and never replies, as a
        logind that hangs. */
    explicit StandInLogind (const std::string& busAddress, Listener listener = {}, bool answers = true,
                            Policy policy = Policy::grantsAll);

    ~StandInLogind();

    bool isServing() const;

    /** The calls so far, oldest first. */
    std::vector<Inhibitor> getInhibitors() const;

    /** Waits until condition holds for the calls so far; false if it never did within a bound
        far past anything a busy machine needs. */
    bool waitUntil (const std::function<bool (const std::vector<Inhibitor>&)>& condition) const;

    /** How long waitUntil and the start wait at most. */
    static constexpr int patienceMs = 20000;

    StandInLogind (const StandInLogind&) = delete;
    StandInLogind& operator= (const StandInLogind&) = delete;

private:
    struct Held
    {
        size_t index;
        int readEnd;
    };

    void serve (std::string busAddress);
    /** Records a call; returns its index. */
    size_t record (Inhibitor call);
    /** The write end of a new lock's pipe, for the answer; -1 on failure. */
    int grant (size_t index);
    void released (const Held& held);

    /** Whether policy grants a lock on what (a colon-separated mask). */
    bool grants (const std::string& what) const;

    const Listener listener;
    const bool answers;
    const Policy policy;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Inhibitor> inhibitors;   // under lock
    std::vector<Held> held;              // the thread's alone
    enum class Start
    {
        starting,
        serving,
        failed
    };

    Start start = Start::starting;   // under lock
    int wake[2] = { -1, -1 };        // written to end the thread
    std::thread thread;
};
