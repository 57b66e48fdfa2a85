#include "bootloader/UnitLock.h"

#include <chrono>
#include <cstdio>
#include <thread>

// Another copy of the application, as far as the lock on the unit goes: takes the lock of the
// name given (the machine-wide one without), says whether it got it, and keeps it until it is
// killed (or a minute has passed).
int main (int argc, char** argv)
{
    const UnitLock lock (argc > 1 ? argv[1] : UnitLock::machineWide);
    std::puts (lock.held() ? "held" : "busy");
    std::fflush (stdout);
    std::this_thread::sleep_for (std::chrono::minutes (1));
    return lock.held() ? 0 : 1;
}
