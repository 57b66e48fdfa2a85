/*
 * Takes named locks from this process and from a second one and checks who gets them. A UnitLock
 * tries once when it is built, held() tells the result, and its destructor gives the lock back, so
 * the scope of each object sets the order of events. privateUnitLockName() has to give the same
 * name at each call for the refusals to happen.
 */
#include "bootloader/UnitLock.h"
#include "tests/support/OtherCopy.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace
{
    TEST (UnitLock, IsHeldByOneHolderAtATime)
    {
        {
            const UnitLock first (privateUnitLockName());
            ASSERT_TRUE (first.held());
            const UnitLock second (privateUnitLockName());
            EXPECT_FALSE (second.held());
        }

        const UnitLock afterwards (privateUnitLockName());
        EXPECT_TRUE (afterwards.held()) << "dropped with its holder";
    }

    TEST (UnitLock, IsSharedByEveryProcessAndDiesWithItsHolder)
    {
        auto other = std::make_unique<OtherCopy> (privateUnitLockName());
        ASSERT_TRUE (other->started);
        ASSERT_EQ (other->answer, "held");
        EXPECT_FALSE (UnitLock (privateUnitLockName()).held());

        other->crash();
        // This temporary gives the lock back at the end of the statement, which is why `ours` can
        // take it next.
        EXPECT_TRUE (UnitLock (privateUnitLockName()).held());

        const UnitLock ours (privateUnitLockName());
        OtherCopy late (privateUnitLockName());
        EXPECT_EQ (late.answer, "busy");
    }

    TEST (UnitLock, NamesAreSeparateLocks)
    {
        const UnitLock ours (privateUnitLockName());
        const UnitLock another (privateUnitLockName() + "-another");
        EXPECT_TRUE (ours.held());
        EXPECT_TRUE (another.held());
    }

    TEST (UnitLock, EachUnitHasALockOfItsOwnWhosNameAnyPathCanTake)
    {
        const auto prefix = privateUnitLockName();
        // The 200 extra characters force forUnit() to give a usable name for a path of any length.
        const auto windowsPath = std::string ("\\\\?\\hid#vid_04d8&pid_f045#7&2d1b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}") + std::string (200, 'x');
        const UnitLock first (UnitLock::forUnit (prefix, "/dev/hidraw1"));
        const UnitLock second (UnitLock::forUnit (prefix, "/dev/hidraw2"));
        const UnitLock third (UnitLock::forUnit (prefix, windowsPath));   // too long for a socket name as it is

        EXPECT_TRUE (first.held());
        EXPECT_TRUE (second.held()) << "another unit is not held up";
        EXPECT_TRUE (third.held());
        EXPECT_FALSE (UnitLock (UnitLock::forUnit (prefix, "/dev/hidraw1")).held()) << "one unit is never taken twice";
        // The same prefix and path must give the same name, or two copies would lock one unit
        // under different names.
        EXPECT_EQ (UnitLock::forUnit (prefix, "/dev/hidraw1"), UnitLock::forUnit (prefix, "/dev/hidraw1"));
    }
}
