// Start-up as the user sees it: from starting a program to the moment its window first
// holds painted pixels, watched through the X server's damage reports.
//
//   quelbrin_first_paint_probe TIMEOUT_MS PROGRAM [ARGUMENTS...]
//
// Prints "first_paint_ms=<milliseconds>", then the CPU time the program's threads had used by
// then and the time they had waited for a CPU ("cpu_ms=", "waited_ms="), and ends the program.
// Exits 1 when no window was painted in time, 2 on wrong use or without a display.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace
{
    using Clock = std::chrono::steady_clock;

    // A window counts as painted once it shows a picture, not one flat fill: the wizard's
    // background alone has far more colours than this.
    constexpr size_t paintedColours = 32;
    constexpr int sampleStep = 7;
    constexpr auto quitGrace = std::chrono::seconds (3);
    constexpr auto quitPoll = std::chrono::milliseconds (20);

    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    /** The process that owns a window, from the _NET_WM_PID the toolkit sets; 0 if none. */
    long windowPid (Display* display, Window window)
    {
        static const Atom pidAtom = XInternAtom (display, "_NET_WM_PID", False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        long pid = 0;

        if (XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                &remaining, &data) == Success &&
            data != nullptr && items == 1 && format == 32)
            pid = *reinterpret_cast<long*> (data);

        if (data != nullptr)
            XFree (data);

        return pid;
    }

    bool isPainted (Display* display, Window window)
    {
        XWindowAttributes attributes {};

        if (XGetWindowAttributes (display, window, &attributes) == 0 || attributes.map_state != IsViewable)
            return false;

        auto* image = XGetImage (display, window, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height,
                                 AllPlanes, ZPixmap);

        if (image == nullptr)
            return false;

        std::set<unsigned long> colours;

        for (int y = 0; y < attributes.height && colours.size() < paintedColours; y += sampleStep)
            for (int x = 0; x < attributes.width && colours.size() < paintedColours; x += sampleStep)
                colours.insert (XGetPixel (image, x, y));

        XDestroyImage (image);
        return colours.size() >= paintedColours;
    }

    struct SchedulerTimes
    {
        double cpuMs = 0.0;
        double waitedMs = 0.0;
    };

    /** What the process's living threads have run and waited for a CPU, from schedstat. */
    SchedulerTimes schedulerTimes (pid_t pid)
    {
        constexpr double nsPerMs = 1.0e6;
        SchedulerTimes times;
        std::error_code error;

        for (const auto& task : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/task", error))
        {
            std::ifstream in (task.path() / "schedstat");
            double ranNs = 0.0, waitedNs = 0.0;

            if (in >> ranNs >> waitedNs)
            {
                times.cpuMs += ranNs / nsPerMs;
                times.waitedMs += waitedNs / nsPerMs;
            }
        }

        return times;
    }

    // Failed X requests on windows that have just gone are expected here.
    int ignoreErrors (Display*, XErrorEvent*) { return 0; }

    void endProgram (pid_t pid)
    {
        kill (pid, SIGTERM);
        const auto deadline = Clock::now() + quitGrace;

        while (Clock::now() < deadline)
        {
            if (waitpid (pid, nullptr, WNOHANG) == pid)
                return;

            std::this_thread::sleep_for (quitPoll);
        }

        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
    }
}

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: %s TIMEOUT_MS PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 2;
    }

    const auto timeout = std::chrono::milliseconds (std::atol (argv[1]));
    auto* display = XOpenDisplay (nullptr);
    int damageEvent = 0, damageError = 0;

    if (display == nullptr || ! XDamageQueryExtension (display, &damageEvent, &damageError))
    {
        std::fprintf (stderr, "first paint probe: no display with the DAMAGE extension\n");
        return 2;
    }

    XSetErrorHandler (ignoreErrors);
    XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
    XSync (display, False);

    const auto started = Clock::now();
    const auto pid = fork();

    if (pid == 0)
    {
        execvp (argv[2], argv + 2);
        std::perror ("first paint probe: cannot start the program");
        _exit (127);
    }

    double firstPaintMs = -1.0;
    SchedulerTimes atFirstPaint;
    pollfd connection { ConnectionNumber (display), POLLIN, 0 };

    while (firstPaintMs < 0.0 && Clock::now() - started < timeout)
    {
        if (XPending (display) == 0)
        {
            poll (&connection, 1, 10);
            continue;
        }

        XEvent event {};
        XNextEvent (display, &event);

        // Every new top-level window is watched; only the program's own counts.
        if (event.type == CreateNotify)
            XDamageCreate (display, event.xcreatewindow.window, XDamageReportNonEmpty);

        if (event.type == damageEvent + XDamageNotify)
        {
            const auto& damage = reinterpret_cast<const XDamageNotifyEvent&> (event);
            XDamageSubtract (display, damage.damage, None, None);

            if (windowPid (display, damage.drawable) == pid && isPainted (display, damage.drawable))
            {
                firstPaintMs = millisecondsSince (started);
                atFirstPaint = schedulerTimes (pid);
            }
        }
    }

    endProgram (pid);
    XCloseDisplay (display);

    if (firstPaintMs < 0.0)
    {
        std::fprintf (stderr, "first paint probe: no painted window within %lld ms\n", (long long) timeout.count());
        return 1;
    }

    std::printf ("first_paint_ms=%.1f\ncpu_ms=%.1f\nwaited_ms=%.1f\n", firstPaintMs, atFirstPaint.cpuMs,
                 atFirstPaint.waitedMs);
    return 0;
}
