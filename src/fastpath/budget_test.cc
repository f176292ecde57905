#include "fastpath/budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bzip2/decoder.h"
#include "bzip2/framing.h"
#include "parallel/threads.h"

namespace {

// What the plan allows each thread's decoder covers what our decoder holds, at every block size.
TEST(MemoryPlan, CoversWhatOurDecoderHolds) {
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE(level);
        EXPECT_GE(DecoderBytes(level), bzip2::MostMemoryBytes(level));
        EXPECT_GT(ThreadBytes(level), DecoderBytes(level) + kThreadBufferBytes);
    }
}

// The plan stays within its bound, whatever the threads asked for and the units of work: at least
// one thread, no more than asked for or than there are units, the threads and the rest of the
// tool beside the budget within the bound of those that run; and where fewer run than could, one
// more would leave less than the least budget.
TEST(MemoryPlan, StaysWithinItsBound) {
    for (const int asked : {1, 2, 3, 4, 10, 64, 256}) {
        for (const int units : {1, 3, 1000}) {
            SCOPED_TRACE(std::to_string(asked) + " threads asked, " + std::to_string(units) +
                         " units");
            const MemoryPlan plan = PlanMemory(asked, kPlannedLevel, units);
            const std::size_t bound = MemoryBound(asked);
            const std::size_t perThread = ThreadBytes(kPlannedLevel);
            const auto threads = static_cast<std::size_t>(plan.threads);
            ASSERT_GE(plan.threads, 1);
            EXPECT_LE(plan.threads, std::max(1, std::min(asked, units)));
            EXPECT_LE(kMemoryBesides + threads * perThread + plan.held, bound);
            EXPECT_LE(kMemoryBesides + threads * perThread + plan.held, MemoryBound(plan.threads));
            if (plan.threads > 1) {
                EXPECT_GE(plan.held, kLeastHeld);
            }
            if (plan.threads < std::min(asked, units)) {
                EXPECT_GT(kMemoryBesides + (threads + 1) * perThread + kLeastHeld,
                          MemoryBound(plan.threads + 1));
            }
        }
    }
    EXPECT_EQ(MemoryBound(1), kMemoryOnTwoThreads);
    EXPECT_EQ(MemoryBound(3), kMemoryOnTwoThreads + kMemoryPerFurtherThread);
    EXPECT_EQ(MemoryBound(2), kMemoryOnTwoThreads);
    EXPECT_EQ(MemoryBound(10), kMemoryOnTwoThreads + 8 * kMemoryPerFurtherThread);
}

// Every thread asked for runs, up to the units of work, at any number the tool may ask for; and
// each further thread adds to the budget more than a decoded block of the planned size, so that a
// thread may hold one whose place is not known yet and go on to the next.
TEST(MemoryPlan, RunsEveryThreadAskedForWithRoomToHoldABlock) {
    const std::size_t block = static_cast<std::size_t>(kPlannedLevel) * bzip2::kBlockSizeUnit;
    MemoryPlan fewer = PlanMemory(2, kPlannedLevel, kMaxThreads);
    for (int asked = 1; asked <= kMaxThreads; ++asked) {
        SCOPED_TRACE(std::to_string(asked) + " threads asked");
        const MemoryPlan plan = PlanMemory(asked, kPlannedLevel, kMaxThreads);
        EXPECT_EQ(plan.threads, asked);
        EXPECT_EQ(PlanMemory(asked, kPlannedLevel, 5).threads, std::min(asked, 5));
        if (asked > 2) {
            EXPECT_GE(plan.held, fewer.held + block);
        }
        fewer = plan;
    }
}

}  // namespace
