// How often a join opens and looks at each segment file by its name, as the system calls show
// (strace): on the fast path, discovery looks at each once (a named pipe is not opened) and opens
// it once, and every unit of the join reads through that opening.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;

struct Calls {
    int opens = 0;  // open, openat and the like of the name
    int looks = 0;  // stat and the like of the name
};

// The calls that name `name` in the strace log `log`.
Calls CallsOn(const std::string& log, const std::string& name) {
    Calls calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"" + name + "\"") == std::string::npos) continue;
        if (line.find("open") != std::string::npos) {
            ++calls.opens;
        } else {
            ++calls.looks;
        }
    }
    return calls;
}

TEST(OpenOnce, EachSegmentOpenedOnceOnTheFastPath) {
    if (access("/usr/bin/strace", X_OK) != 0 || !fixture::RunsWithoutLauncher()) {
        GTEST_SKIP() << "needs strace, and the tool without a launcher";
    }
    fixture::TempDir dir;
    for (const int number : {1, 2, 4}) {
        fixture::WriteFile(dir.path / ("img_00" + std::to_string(number) + ".bz2"),
                           fixture::Compress(fixture::TypicalContent(number), 1));
    }
    const fixture::TempDir logs;
    for (const int threads : {1, 2, 15}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const std::string log = (logs.path / ("calls" + std::to_string(threads))).string();
        fixture::RunOptions options;
        // LeakSanitizer cannot run under a tracer: a sanitizer build's run does without it.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.environment = {
            {"VELMAROD_THREADS", std::to_string(threads)},
            {"VELMAROD_DECODER", ""},  // the fast path, whatever this process was given
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}};
        const fixture::RunResult run = fixture::Run(
            "/usr/bin/strace",
            {"-f", "-qq", "-o", log, "-e",
             "trace=open,openat,openat2,creat,stat,lstat,newfstatat,statx,access,faccessat,"
             "faccessat2",
             fixture::VelmarodBinary().string(), "img_"},
            dir.path, options);
        if (run.status != 0 && run.err.find("ptrace") != std::string::npos) {
            GTEST_SKIP() << "strace cannot trace here: " << run.err;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "Normal end (1-4).\n");
        const std::string calls = fixture::ReadFile(log);
        for (const char* name : {"img_001.bz2", "img_002.bz2", "img_004.bz2"}) {
            SCOPED_TRACE(name);
            const Calls on = CallsOn(calls, name);
            EXPECT_EQ(on.opens, 1);
            EXPECT_EQ(on.looks, 1);  // discovery's look for a named pipe
        }
        // A missing segment is looked for, no more.
        EXPECT_EQ(CallsOn(calls, "img_003.bz2").opens, 1);
    }
}

}  // namespace
