// Runs the two built programs and checks their exit statuses and standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;

// The cases run in order in one directory and depend on each other: the third writes the set in
// "out" that the last one reads, and the checks after the loop look at what all of them left
// behind.
TEST(ToolsCliTest, ExitStatusesAndMessages) {
    const fixture::TempDir dir;
    const std::string sample = VELMAROD_SAMPLE_BIN;
    const std::string quicklook = VELMAROD_QUICKLOOK_BIN;
    // The two literals join into one line with a single newline, so a reason followed by this
    // usage text counts as 2 lines.
    const std::string sampleUsage =
        "usage: velmarod-sample ir|vis OUT_DIR [--time YYYYMMDDhhmm] [--skip N[,N...]] "
        "[--streams N] [--seed N]\n";
    const std::string quicklookUsage = "usage: velmarod-quicklook JOINED_FILE OUT.png\n";
    // Status 2 stands for bad arguments, 1 for an input that cannot be used and 0 for success. A
    // successful sample run also writes one line to standard error, its summary: 10 segments less
    // the skipped one make 9.
    const struct {
        std::string program;
        std::vector<std::string> arguments;
        int status;
        std::string errStart;  // expected beginning of standard error
        long errLines;         // expected number of lines on standard error
    } cases[] = {
        {sample, {}, 2, "velmarod-sample: missing arguments\n" + sampleUsage, 2},
        {sample,
         {"ir", "out", "--streams", "0"},
         2,
         "velmarod-sample: bad value '0' for --streams\n" + sampleUsage,
         2},
        {sample,
         {"ir", "out", "--size", "40", "--skip", "2"},
         0,
         "velmarod-sample: 9 segments of",
         1},
        {sample,
         {"ir", "more", "--size", "10", "--streams", "21"},
         2,
         "velmarod-sample: --streams 21: a segment of this image has only 20 image bytes, and "
         "every stream needs at least one\n",
         1},
        {quicklook, {}, 2, quicklookUsage, 1},
        {quicklook, {"a", "b", "c"}, 2, quicklookUsage, 1},
        {quicklook,
         {"out/IMG_FD01IR1_202612150000_001.bz2", "x.png"},
         1,
         "velmarod-quicklook: out/IMG_FD01IR1_202612150000_001.bz2: not an HRIT file",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + testing::PrintToString(c.arguments));
        const fixture::RunResult run = fixture::Run(c.program, c.arguments, dir.path);
        EXPECT_EQ(run.status, c.status);
        // rfind with position 0 can match only at the start, so this is a prefix test and the rest
        // of the message is left open.
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.errLines) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
    }
    // Without --time the names carry the time stamp 202612150000. Segment 2 was skipped, so it
    // must be absent while segment 10 is there.
    EXPECT_TRUE(fs::exists(dir.path / "out" / "IMG_FD01IR1_202612150000_010.bz2"));
    EXPECT_FALSE(fs::exists(dir.path / "out" / "IMG_FD01IR1_202612150000_002.bz2"));
    // A failed quicklook run must leave no output image behind.
    EXPECT_FALSE(fs::exists(dir.path / "x.png"));
    // The stream count is refused before the output directory is created.
    EXPECT_FALSE(fs::exists(dir.path / "more"));
}

}  // namespace
