#include "bootloader/UnitLock.h"
#include "tests/support/OtherCopy.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace
{
    TEST (UnitLock, IsHeldByOneHolderAtATime)
    {
        {
            const UnitLock first;
            ASSERT_TRUE (first.held());
            const UnitLock second;
            EXPECT_FALSE (second.held());
        }

        const UnitLock afterwards;
        EXPECT_TRUE (afterwards.held()) << "dropped with its holder";
    }

    TEST (UnitLock, IsSharedByEveryProcessAndDiesWithItsHolder)
    {
        auto other = std::make_unique<OtherCopy>();
        ASSERT_TRUE (other->started);
        ASSERT_EQ (other->answer, "held");
        EXPECT_FALSE (UnitLock().held());

        other->crash();
        EXPECT_TRUE (UnitLock().held());

        const UnitLock ours;
        OtherCopy late;
        EXPECT_EQ (late.answer, "busy");
    }
}
