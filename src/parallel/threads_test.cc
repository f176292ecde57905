#include "parallel/threads.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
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
    for (const int count : {1, 2, 3, 4, 5, 10, 64, kMaxThreads}) {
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

// Under a limit of address space that leaves room for a few threads' stacks only, some threads
// cannot be started: the run is given up, no index runs twice, and every thread that started is
// waited for (the run returns). In a child process, which the limit binds alone; the sanitizers
// reserve address space beyond any such limit.
TEST(RunOnThreads, GivesUpWhenAThreadCannotBeStarted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space beyond any such limit";
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static Counting counting;
        std::atomic<int> givenUp{0};
        auto work = [](int index) { ++counting.runs[static_cast<std::size_t>(index)]; };
        auto giveUp = [&givenUp] { ++givenUp; };
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        // Room for some four threads' stacks of 1 MB beyond what the process holds now.
        const auto now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit limit{now + (rlim_t{4} << 20), now + (rlim_t{4} << 20)};
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        RunOnThreads(kMaxThreads, work, giveUp);
        if (givenUp == 0) _exit(11);
        for (const std::atomic<int>& runs : counting.runs) {
            if (runs > 1) _exit(12);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
