#include "parallel/threads.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <string>

namespace {

// The number of threads from VELMAROD_THREADS: a whole number from 1 (at most 256 are used);
// anything else leaves the default, the CPUs that the process may run on, at most 256.
TEST(ThreadCount, TakesAWholeNumberFromTheEnvironment) {
    unsetenv("VELMAROD_THREADS");
    const int byDefault = ThreadCount();
    EXPECT_GE(byDefault, 1);
    EXPECT_LE(byDefault, kMaxThreads);
    const struct {
        const char* value;
        int threads;
    } cases[] = {
        {"1", 1},
        {"3", 3},
        {"4", 4},
        {"10", 10},
        {"01", 1},
        {"11", 11},
        {"64", 64},
        {"256", 256},
        {"257", 256},
        {"300", 256},
        {"99999999999", 256},
        {"99999999999999999999", 256},
        {"0", byDefault},
        {"00", byDefault},
        {"-1", byDefault},
        {"-2", byDefault},
        {"+2", byDefault},
        {" 2", byDefault},
        {" 4", byDefault},
        {"2 ", byDefault},
        {"4 ", byDefault},
        {"2x", byDefault},
        {"300x", byDefault},
        {"99999999999x", byDefault},
        {"4.0", byDefault},
        {"0x10", byDefault},
        {"", byDefault},
        {"two", byDefault},
        {"abc", byDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("VELMAROD_THREADS=") + c.value);
        setenv("VELMAROD_THREADS", c.value, 1);
        EXPECT_EQ(ThreadCount(), c.threads);
    }
    unsetenv("VELMAROD_THREADS");
}

struct Counting {
    std::array<std::atomic<int>, kMaxThreads> runs{};
};

TEST(RunOnThreads, RunsEveryIndexOnce) {
    for (const int count : {1, 2, 10, 64}) {
        SCOPED_TRACE(count);
        Counting counting;
        auto work = [&counting](int index) { ++counting.runs[static_cast<std::size_t>(index)]; };
        bool givenUp = false;
        auto giveUp = [&givenUp] { givenUp = true; };
        RunOnThreads(count, work, giveUp);
        EXPECT_FALSE(givenUp);
        for (int i = 0; i < kMaxThreads; ++i) {
            EXPECT_EQ(counting.runs[static_cast<std::size_t>(i)], i < count ? 1 : 0) << i;
        }
    }
}

}  // namespace
