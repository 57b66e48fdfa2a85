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
        auto other = std::make_unique<OtherCopy>();
        ASSERT_TRUE (other->started);
        ASSERT_EQ (other->answer, "held");
        EXPECT_FALSE (UnitLock (privateUnitLockName()).held());

        other->crash();
        EXPECT_TRUE (UnitLock (privateUnitLockName()).held());

        const UnitLock ours (privateUnitLockName());
        OtherCopy late;
        EXPECT_EQ (late.answer, "busy");
    }

    TEST (UnitLock, NamesAreSeparateLocks)
    {
        const UnitLock ours (privateUnitLockName());
        const UnitLock another (privateUnitLockName() + "-another");
        EXPECT_TRUE (ours.held());
        EXPECT_TRUE (another.held());
    }
}
