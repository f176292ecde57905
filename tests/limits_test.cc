// Runs of the binary under the limits of a hostile or frugal environment (few descriptors, little
// memory, a small stack, closed standard descriptors) and with any number of threads: the results
// are those of the same run without the limit, or those that one thread gives, byte for byte.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "fastpath/budget.h"
#include "fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::Compress;
using fixture::Header;
using fixture::ImageBytes;
using fixture::TypicalRecords;

const std::string kPrefix = "img_";

// The sanitizers need memory, descriptors and stack of their own: limits on them are tested in
// plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Segment `number` of NC x NL, with NC x NL x 2 image bytes, compressed with `blockSize`.
std::string Segment(int number, std::uint16_t columns, std::uint16_t lines, int blockSize = 1) {
    return Compress(fixture::TypicalContent(number, columns, lines), blockSize);
}

void WriteSegments(const fs::path& directory, const std::vector<std::string>& segments) {
    for (std::size_t p = 0; p < segments.size(); ++p) {
        if (segments[p].empty()) continue;
        fixture::WriteFile(directory / fixture::SegmentFile(kPrefix, static_cast<int>(p) + 1),
                           segments[p]);
    }
}

// Ten segments of `segments` joined without limit, and then under `limits`, on one thread and
// on several: the same status, message and output each time.
void ExpectLimitChangesNothing(const std::vector<std::string>& segments,
                               const std::vector<std::pair<int, rlim_t>>& limits) {
    fixture::TempDir free;
    WriteSegments(free.path, segments);
    const fixture::RunResult unlimited = fixture::RunVelmarod(free.path, {kPrefix});
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;
    fixture::TempDir limited;
    WriteSegments(limited.path, segments);
    fixture::RunOptions options;
    options.limits = limits;
    const fixture::ThreadedRuns runs =
        fixture::RunOnAnyThreads(limited.path, {kPrefix}, kPrefix, options);
    EXPECT_EQ(runs.one.status, 0) << runs.one.err << " signal " << runs.one.signal;
    EXPECT_EQ(runs.one.err, unlimited.err);
    EXPECT_TRUE(runs.output == fixture::ReadFile(free.path / kPrefix));
    EXPECT_EQ(runs.differences, "");
}

// Descriptors 0..2, the output and one segment file: each segment's stream is released when the
// next one is opened, and the image pass opens them again. With one descriptor fewer no segment
// can be opened at all, as with one segment at a time.
TEST(Limits, DescriptorLimits) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes take descriptors of their own";
    std::vector<std::string> segments;
    for (int number = 1; number <= 10; ++number) segments.push_back(Segment(number, 4, 2));
    {
        SCOPED_TRACE("five descriptors");
        ExpectLimitChangesNothing(segments, {{RLIMIT_NOFILE, 5}});
    }
    SCOPED_TRACE("four descriptors");
    fixture::TempDir dir;
    WriteSegments(dir.path, segments);
    fixture::RunOptions options;
    options.limits = {{RLIMIT_NOFILE, 4}};
    const fixture::ThreadedRuns runs =
        fixture::RunOnAnyThreads(dir.path, {kPrefix}, kPrefix, options);
    EXPECT_EQ(runs.one.status, 2);
    EXPECT_EQ(runs.one.err, "open input(1) file error!\n");
    EXPECT_EQ(runs.output, "");
    EXPECT_EQ(runs.differences, "");
}

// Ten segments compressed with bzip2's largest blocks take 3.6 MB of decompressor memory each:
// under a limit of 30 MB of address space not all of them can be kept open, and the streams kept
// are released whenever the next one needs their memory; threads give up for lack of it.
TEST(Limits, MemoryLimit) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve address space beyond any such limit";
    std::vector<std::string> segments;
    for (int number = 1; number <= 10; ++number) segments.push_back(Segment(number, 50, 20, 9));
    ExpectLimitChangesNothing(segments, {{RLIMIT_AS, rlim_t{30} << 20}});
}

// Near the least address space that a join needs, the result does not depend on the number of
// threads or on the fast path: where the fast path has not the room for all it needs it leaves
// everything to the passes on one thread untouched, and where it has, so have they. The least
// limit at which the reference joins (libbzip2 on one thread) is found by halving, to 16 KB; at
// limits just below it, at it, just above it, and from there to beyond what the fast path needs on
// ten threads, every run gives the reference's result.
TEST(Limits, AddressSpaceNearWhatAJoinNeeds) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve address space beyond any such limit";
    std::vector<std::string> segments;
    for (int number = 1; number <= 10; ++number) segments.push_back(Segment(number, 50, 20, 9));
    fixture::TempDir dir;
    WriteSegments(dir.path, segments);
    const auto referenceJoins = [&](rlim_t limit) {
        fixture::RunOptions options;
        options.limits = {{RLIMIT_AS, limit}};
        options.environment = {{"VELMAROD_DECODER", "libbzip2"}, {"VELMAROD_THREADS", "1"}};
        return fixture::RunVelmarod(dir.path, {kPrefix}, options).status == 0;
    };
    constexpr rlim_t kStep = 16 << 10;
    rlim_t fails = 1 << 20;  // far too little to start at all
    rlim_t joins = 256 << 20;
    ASSERT_TRUE(referenceJoins(joins));
    ASSERT_FALSE(referenceJoins(fails));
    while (joins - fails > kStep) {
        const rlim_t middle = (fails + joins) / 2 / kStep * kStep;
        (referenceJoins(middle) ? joins : fails) = middle;
    }
    std::vector<rlim_t> limits;
    for (rlim_t near = 0; near <= 8 * kStep; near += kStep) {
        limits.push_back(fails - near);
        limits.push_back(joins + near);
    }
    for (rlim_t more = 1 << 20; more <= rlim_t{80} << 20; more += 3 << 20) {
        limits.push_back(joins + more);
    }
    for (const rlim_t limit : limits) {
        SCOPED_TRACE("address space of " + std::to_string(limit >> 10) +
                     " KB (the least: " + std::to_string(joins >> 10) + " KB)");
        fixture::RunOptions options;
        options.limits = {{RLIMIT_AS, limit}};
        const fixture::ThreadedRuns runs =
            fixture::RunOnAnyThreads(dir.path, {kPrefix}, kPrefix, options);
        EXPECT_EQ(runs.one.status, limit <= fails ? 3 : 0) << runs.one.err;
        EXPECT_EQ(runs.differences, "");
    }
}

// The fast path stays within the peak resident memory that its plan sets (MemoryBound, budget.h),
// whatever it would like to hold. Here each segment's band of 3500 x 275 (1.9 MB, long runs) lies
// whole in the block that ends its header, so that holding them all would take 19 MB; what the
// budget does not hold is decoded once more.
TEST(Limits, PeakMemoryOnAnyThreads) {
    if (kSanitized || !fixture::RunsWithoutLauncher()) {
        GTEST_SKIP() << "the peak of a tool run under a sanitizer or a launcher says nothing";
    }
    const fixture::TempDir directory;
    for (int number = 1; number <= 10; ++number) {
        // Runs of 20 equal bytes: the whole band fits one block of 900 kB.
        std::string image =
            fixture::Pseudorandom(3500 * 275 * 2 / 20, static_cast<std::uint32_t>(number));
        std::string runs;
        for (const char byte : image) runs.append(20, byte);
        fixture::WriteFile(directory.path / fixture::SegmentFile(kPrefix, number),
                           Compress(Header(TypicalRecords(number, 3500, 275)) + runs, 9));
    }
    fixture::RunOptions asReference;
    asReference.environment = {{"VELMAROD_DECODER", "libbzip2"}};
    const fixture::RunResult reference =
        fixture::RunVelmarod(directory.path, {kPrefix}, asReference);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string joined = fixture::ReadFile(directory.path / kPrefix);
    for (const int threads : {1, 2, 3, 10, 64}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        fixture::RunOptions options;
        options.environment = {{"VELMAROD_THREADS", std::to_string(threads)}};
        options.measurePeak = true;
        const fixture::RunResult run = fixture::RunVelmarod(directory.path, {kPrefix}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fixture::ReadFile(directory.path / kPrefix) == joined);
        const auto bound = static_cast<long>(MemoryBound(threads) / 1024);
        EXPECT_GT(run.peakKilobytes, 0);
        EXPECT_LE(run.peakKilobytes, bound);
    }
}

// No large buffer on any stack: an infrared image of ten segments (NC 2750, NL 275, every kind of
// record the tool treats) joins under a stack limit of 64 KB, which the threads' stacks follow.
TEST(Limits, SmallStack) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers need larger stacks of their own";
    std::vector<std::string> segments;
    for (int number = 1; number <= 10; ++number) segments.push_back(Segment(number, 2750, 275));
    ExpectLimitChangesNothing(segments, {{RLIMIT_STACK, rlim_t{64} << 10}});
}

// Started with descriptor 2, or 0, 1 and 2, closed, the tool opens them on /dev/null before
// anything else: no message lands in the output, which is the same as with them open.
TEST(Limits, ClosedStandardDescriptors) {
    const std::string header1 = Header(TypicalRecords(1, 4, 2));
    std::vector<std::string> noPrimaryHeader = TypicalRecords(1, 4, 2);
    noPrimaryHeader.erase(noPrimaryHeader.begin());
    std::string noPrimary;
    for (const std::string& record : noPrimaryHeader) noPrimary += record;
    struct Case {
        const char* name;
        std::vector<std::string> segments;
        int status;
    };
    const Case cases[] = {
        {"a join", {Segment(1, 4, 2), "", Segment(3, 4, 2)}, 0},
        {"a failure in the header pass", {Segment(1, 4, 2), "", "not bzip2 data"}, 3},
        {"a failure in the image pass",
         {Compress(header1 + ImageBytes(1, 10)), "", Segment(3, 4, 2)},
         3},
        {"a header that cannot be used", {Compress(noPrimary + ImageBytes(1, 16))}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir open;
        WriteSegments(open.path, c.segments);
        const fixture::RunResult withDescriptors = fixture::RunVelmarod(open.path, {kPrefix});
        ASSERT_EQ(withDescriptors.status, c.status);
        ASSERT_NE(withDescriptors.err, "");
        const std::string expected = fixture::ReadFile(open.path / kPrefix);
        for (const int closed : {1 << 2, 1 << 0 | 1 << 1 | 1 << 2}) {
            SCOPED_TRACE("closed descriptors " + std::to_string(closed));
            fixture::TempDir dir;
            WriteSegments(dir.path, c.segments);
            fixture::RunOptions options;
            options.closedDescriptors = closed;
            const fixture::RunResult run = fixture::RunVelmarod(dir.path, {kPrefix}, options);
            EXPECT_EQ(run.status, c.status);
            EXPECT_TRUE(fixture::ReadFile(dir.path / kPrefix) == expected);
        }
    }
}

// Every position missing in turn, and every position alone: on any number of threads, the bands
// and the fill lines land where one thread puts them.
TEST(Threads, MissingSegmentsInEveryPosition) {
    for (int missing = 1; missing <= 10; ++missing) {
        for (const bool alone : {false, true}) {
            SCOPED_TRACE("segment " + std::to_string(missing) + (alone ? " alone" : " missing"));
            std::vector<std::string> segments(10);
            for (int number = 1; number <= 10; ++number) {
                if ((number == missing) == alone) {
                    segments[static_cast<std::size_t>(number - 1)] = Segment(number, 3, 5);
                }
            }
            fixture::TempDir dir;
            WriteSegments(dir.path, segments);
            const fixture::ThreadedRuns runs =
                fixture::RunOnAnyThreads(dir.path, {kPrefix}, kPrefix);
            EXPECT_EQ(runs.one.status, 0);
            EXPECT_EQ(runs.differences, "");
            std::string data;
            const int last = alone ? missing : (missing == 10 ? 9 : 10);
            for (int number = 1; number <= last; ++number) {
                data += segments[static_cast<std::size_t>(number - 1)].empty()
                            ? std::string(30, '\xFF')
                            : ImageBytes(number, 30);
            }
            ASSERT_GE(runs.output.size(), data.size());
            EXPECT_TRUE(runs.output.substr(runs.output.size() - data.size()) == data);
        }
    }
}

}  // namespace
