#include "bootloader/UnitLock.h"

#include <chrono>
#include <cstdio>
#include <thread>

// Another copy of the application, as far as the unit's lock goes: takes the lock, says
// whether it got it, and keeps it until it is killed (or a minute has passed).
int main()
{
    const UnitLock lock;
    std::puts (lock.held() ? "held" : "busy");
    std::fflush (stdout);
    std::this_thread::sleep_for (std::chrono::minutes (1));
    return lock.held() ? 0 : 1;
}
