#include "fastpath/fast_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fastpath/fast_path_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace fast_path_testing;

// A join runs at most one thread for each unit of work it has: a small image asked to run on 256
// threads (what VELMAROD_THREADS=256 asks for) starts a few, not as many as the memory would allow.
// Asked for fewer threads than it has units, it starts them all.
TEST(FastPath, RunsAtMostOneThreadAUnitOfWork) {
    fixture::TempDir dir;
    const std::string prefix = (dir.path / "img_").string();
    for (const int number : {1, 2, 3}) {
        fixture::WriteFile(fixture::SegmentFile(prefix, number), Compress(Content(number)));
    }
    const Joined reference = JoinOnce(prefix, 1, false);
    for (const int asked : {2, 3, 256}) {
        SCOPED_TRACE(testing::Message() << asked << " threads asked for");
        const FastJoined fast = FastJoinOnce(prefix, asked);
        EXPECT_EQ(fast.end, FastPathEnd::kJoined);
        EXPECT_EQ(fast.report.departure, Departure::kNone);
        EXPECT_TRUE(fast.output == reference.output);
        EXPECT_GE(fast.report.units, 6);  // a header and a scan of each segment at least
        EXPECT_LE(fast.report.threads, fast.report.units);
        if (asked <= 3) {
            EXPECT_EQ(fast.report.threads, asked);
        }
    }
}

// The fast path reads each segment through the file that discovery opened, and opens or looks at
// none by its name: a join whose segment files are all removed once discovered is still whole.
TEST(FastPath, ReadsEachSegmentThroughDiscoverysOpening) {
    fixture::TempDir dir;
    const std::string prefix = (dir.path / "img_").string();
    for (const int number : {1, 2, 4}) {
        fixture::WriteFile(fixture::SegmentFile(prefix, number),
                           Compress(Content(number, 800, 100), 1));
    }
    const Joined reference = JoinOnce(prefix, 1, false);
    ASSERT_EQ(reference.status, ExitStatus::kNormal) << reference.err;
    for (const int threads : {1, 2, 15}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        OpenedSegments opened;
        const SegmentSet segments = Discover(prefix, &opened);
        for (const int number : {1, 2, 4}) fs::remove(fixture::SegmentFile(prefix, number));
        File output = OpenFile(prefix, "wb");
        ASSERT_TRUE(output);
        static CombinedHeader header;
        FastPathReport report;
        EXPECT_EQ(RunFastPath(segments, opened, output.get(), threads, header, &report),
                  FastPathEnd::kJoined);
        EXPECT_EQ(report.departure, Departure::kNone);
        for (const File& file : opened.files) EXPECT_EQ(file, nullptr);  // taken, and closed
        output.reset();
        EXPECT_TRUE(fixture::ReadFile(prefix) == reference.output);
        for (const int number : {1, 2, 4}) {
            fixture::WriteFile(fixture::SegmentFile(prefix, number),
                               Compress(Content(number, 800, 100), 1));
        }
    }
}

}  // namespace
