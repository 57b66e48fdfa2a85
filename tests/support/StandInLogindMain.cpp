// A private bus with a stand-in logind on it, for tests that run the programs as processes.
// Prints "address<TAB>ADDRESS" once it serves, then a line per Inhibit call
// ("inhibit<TAB>INDEX<TAB>WHAT<TAB>WHO<TAB>WHY<TAB>MODE") and per release
// ("released<TAB>INDEX"); ends when its standard input closes.
#include "tests/support/StandInLogind.h"

#include <cstdio>
#include <mutex>

#include <unistd.h>

int main()
{
    PrivateBus bus;

    if (bus.getAddress().empty())
    {
        std::fprintf (stderr, "stand-in logind: dbus-daemon did not start\n");
        return 1;
    }

    std::mutex printing;
    const auto print = [&] (size_t index, const StandInLogind::Inhibitor& call) {
        const std::lock_guard<std::mutex> held (printing);

        if (call.released)
            std::printf ("released\t%zu\n", index);
        else
            std::printf ("inhibit\t%zu\t%s\t%s\t%s\t%s\n", index, call.what.c_str(), call.who.c_str(), call.why.c_str(), call.mode.c_str());

        std::fflush (stdout);
    };

    StandInLogind logind (bus.getAddress(), print);

    if (! logind.isServing())
    {
        std::fprintf (stderr, "stand-in logind: could not take logind's name on %s\n", bus.getAddress().c_str());
        return 1;
    }

    {
        const std::lock_guard<std::mutex> held (printing);
        std::printf ("address\t%s\n", bus.getAddress().c_str());
        std::fflush (stdout);
    }

    char ignored[64];

    while (::read (STDIN_FILENO, ignored, sizeof (ignored)) > 0)
    {
    }

    return 0;
}
