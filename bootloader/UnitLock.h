#pragma once

#include <string>

/** A lock on the unit shared by every process on the machine: only the connection that holds
    it may open the unit, so two copies of the application never talk to it at once.

    The operating system drops the lock when its holder ends, however it ends, so a copy that
    crashed never keeps the unit from the next. On Linux it is a name in the abstract socket
    namespace, on Windows a named mutex, elsewhere a lock on a file in the temporary folder. */
class UnitLock final
{
public:
    /** The prefix every copy of the application uses. */
    static constexpr const char* machineWide = "quelbrin-unit-04d8-f045";

    /** The name of the lock on the unit at this hidapi path: one lock per unit, so that two
        units can be updated side by side and one never twice. The path is hashed, as it
        may be longer than a lock's name may be and hold characters a name may not. */
    static std::string forUnit (const std::string& prefix, const std::string& path);

    /** Tries once, without waiting; held() tells whether it succeeded. A Windows mutex belongs
        to a thread: take and drop it on the same one. Tests that must not meet other copies
        (or each other) pass a name of their own. */
    explicit UnitLock (const std::string& name = machineWide);

    /** Drops the lock if it is held. */
    ~UnitLock();

    bool held() const noexcept;

    UnitLock (const UnitLock&) = delete;
    UnitLock& operator= (const UnitLock&) = delete;

private:
#if defined(_WIN32)
    void* mutex = nullptr;
#else
    int descriptor = -1;
#endif
};
