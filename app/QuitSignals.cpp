#include "app/QuitSignals.h"

#if JUCE_LINUX
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace
{
    constexpr int stopSignals[] = { SIGTERM, SIGHUP, SIGINT };
    constexpr size_t signalCount = std::size (stopSignals);

    // A signal handler can reach no object: what it needs lives here, set before it is installed.
    std::atomic<int> wakeWrite { -1 };
    bool ignoredOnEntry[signalCount] = {};
    bool entryNoted = false;

    void wakeTheMessageThread (int)
    {
        // Only async-signal-safe calls here; errno belongs to the code the signal interrupted.
        const auto savedErrno = errno;
        const char byte = 1;

        if (const auto descriptor = wakeWrite.load(); descriptor >= 0)
        {
            // A full pipe holds a quit request already: nothing is lost.
            [[maybe_unused]] const auto written = ::write (descriptor, &byte, 1);
        }

        errno = savedErrno;
    }

    void setHandler (int signal, void (*handler) (int))
    {
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction (signal, &action, nullptr);
    }
}

void QuitSignals::noteInheritedSignals()
{
    for (size_t i = 0; i < signalCount; ++i)
    {
        struct sigaction inherited = {};
        ignoredOnEntry[i] = ::sigaction (stopSignals[i], nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
    }

    entryNoted = true;
}

QuitSignals::QuitSignals (std::function<void()> quitToCall)
    : quit (std::move (quitToCall))
{
    int ends[2];

    if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    wakeRead = ends[0];
    wakeWrite = ends[1];

    juce::LinuxEventLoop::registerFdCallback (wakeRead, [this] (int descriptor) {
        char bytes[16];

        while (::read (descriptor, bytes, sizeof (bytes)) > 0)
        {
        }

        quit();
    });

    for (size_t i = 0; i < signalCount; ++i)
        setHandler (stopSignals[i], entryNoted && ignoredOnEntry[i] ? SIG_IGN : wakeTheMessageThread);
}

QuitSignals::~QuitSignals()
{
    if (wakeRead < 0)
        return;

    for (auto signal : stopSignals)
        setHandler (signal, SIG_IGN);

    juce::LinuxEventLoop::unregisterFdCallback (wakeRead);
    // The write end stays open: a handler under way on another thread may still write to it,
    // and a closed number could be a file of someone else's by then.
    wakeWrite = -1;
    ::close (wakeRead);
}

#else

void QuitSignals::noteInheritedSignals() {}

QuitSignals::QuitSignals (std::function<void()> quitToCall)
    : quit (std::move (quitToCall))
{
}

QuitSignals::~QuitSignals() = default;

#endif
