#include "fastpath/fast_path.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "fixture.h"
#include "io/file.h"

namespace {

namespace fs = std::filesystem;
using fixture::Compress;
using fixture::CompressPieces;
using fixture::Header;
using fixture::ImageBytes;
using fixture::Record;
using fixture::TypicalRecords;

// Typical segment `number` of NC 4 x NL 2: its header, then `imageBytes` image bytes.
std::string Content(int number, std::size_t imageBytes = 16, std::uint16_t lines = 2) {
    return Header(TypicalRecords(number, 4, lines)) + ImageBytes(number, imageBytes);
}

struct Case {
    const char* what;
    std::string segment2;  // the file of segment 2; segments 1 and 3 are typical
    // Done to the directory after discovery, before the join (may be none).
    std::function<void(const fs::path& directory)> meanwhile;
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

// A join through the driver, with or without the fast path.
struct Joined {
    ExitStatus status;
    std::string err;
    std::string output;
};

Joined JoinOnce(const std::string& prefix, int threads, bool fastPath) {
    const char* argv[] = {"velmarod", prefix.c_str(), nullptr};
    const Outcome outcome = Join(2, argv, threads, fastPath);
    return {outcome.status, MessageText(outcome), fixture::ReadFile(prefix)};
}

// What the fast path must hand back, one case for each way of departing from the normal case: it
// leaves the output empty, holds nothing, and the join that follows is the reference's.
TEST(FastPath, HandsBackWhatDeparts) {
    std::signal(SIGXFSZ, SIG_IGN);  // as the tool does: a write beyond the limit fails
    const std::string header2 = Header(TypicalRecords(2, 4, 2));
    const std::string band2 = Content(2);
    std::string flipped = Compress(band2);
    flipped[flipped.size() / 2] = static_cast<char>(~flipped[flipped.size() / 2]);
    std::vector<std::string> longHeader = TypicalRecords(2, 4, 2);
    longHeader.insert(longHeader.begin() + 3, 3, Record(3, std::string(30000, 'x')));
    std::vector<std::string> unusable = TypicalRecords(2, 4, 2);
    unusable[1] = fixture::ImageStructure(0, 2);
    const Case cases[] = {
        {"a normal join", Compress(band2), nullptr},  // the one case the fast path joins
        {"a damaged block", flipped, nullptr},
        {"a cut inside a stream", Compress(band2).substr(0, Compress(band2).size() - 20), nullptr},
        {"a segment that is no regular file", "",
         [](const fs::path& d) {
             fs::remove(d / "img_002.bz2");
             fs::create_directory(d / "img_002.bz2");
         }},
        {"a segment that vanished", Compress(band2),
         [](const fs::path& d) { fs::remove(d / "img_002.bz2"); }},
        {"a header that ends with its stream", CompressPieces(band2, {header2.size()}), nullptr},
        {"a header across two streams", CompressPieces(band2, {header2.size() - 7}), nullptr},
        {"a header that cannot be used", Compress(Header(unusable) + ImageBytes(2, 16)), nullptr},
        {"a header longer than what is kept of it",
         Compress(Header(longHeader) + ImageBytes(2, 16)), nullptr},
        {"fewer image bytes than a band", Compress(Content(2, 12)), nullptr},
        {"more image bytes than a band", Compress(Content(2, 20)), nullptr},
        {"a further stream behind a whole band", Compress(band2) + Compress(""), nullptr},
        {"bytes behind the last stream", Compress(band2) + std::string(3, '\0'), nullptr},
        {"a band without lines", Compress(Content(2, 0, 0)), nullptr},
        {"a write that fails", Compress(band2), nullptr, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        const std::string prefix = (dir.path / "img_").string();
        fixture::WriteFile(fixture::SegmentFile(prefix, 1), Compress(Content(1)));
        fixture::WriteFile(fixture::SegmentFile(prefix, 2), c.segment2);
        fixture::WriteFile(fixture::SegmentFile(prefix, 3), Compress(Content(3)));
        const SegmentSet segments = Discover(prefix);
        ASSERT_EQ(segments.first, 0);
        if (c.meanwhile) c.meanwhile(dir.path);
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = std::min(previous.rlim_max, c.fileSizeLimit);
        setrlimit(RLIMIT_FSIZE, &limited);
        for (const int threads : {1, 3}) {
            File output = OpenFile(prefix, "wb");
            ASSERT_TRUE(output);
            static CombinedHeader header;
            const FastPathEnd end = RunFastPath(segments, output.get(), threads, header);
            output.reset();
            if (c.segment2 == Compress(band2) && c.meanwhile == nullptr &&
                c.fileSizeLimit == RLIM_INFINITY) {
                EXPECT_EQ(end, FastPathEnd::kJoined) << threads << " threads";
                continue;
            }
            EXPECT_EQ(end, FastPathEnd::kHandedBack) << threads << " threads";
            EXPECT_EQ(fixture::ReadFile(prefix), "") << threads << " threads";
        }
        const Joined reference = JoinOnce(prefix, 1, false);
        for (const int threads : {1, 3}) {
            const Joined fast = JoinOnce(prefix, threads, true);
            EXPECT_EQ(fast.status, reference.status) << threads << " threads";
            EXPECT_EQ(fast.err, reference.err) << threads << " threads";
            EXPECT_TRUE(fast.output == reference.output) << threads << " threads";
        }
        setrlimit(RLIMIT_FSIZE, &previous);
    }
}

// The rest of a block behind a header that is not held (longer than one segment may hold, or
// beyond what the threads may hold in all) is decoded once more with its band: the fast path still
// joins, and its output is the reference's.
TEST(FastPath, DecodesOnceMoreTheBlocksItDoesNotHold) {
    constexpr std::uint16_t kColumns = 1024;
    constexpr std::uint16_t kLines = 1536;  // bands of 3 MB
    constexpr std::size_t kBandBytes = 2u * kColumns * kLines;
    fixture::TempDir dir;
    const std::string prefix = (dir.path / "img_").string();
    for (int number = 1; number <= 10; ++number) {
        // Odd: zeros, whose first block holds the whole band; even: 900 kB of the band a block.
        const std::string image = number % 2 == 1
                                      ? std::string(kBandBytes, '\0')
                                      : fixture::Pseudorandom(
                                            kBandBytes, static_cast<std::uint32_t>(number));
        fixture::WriteFile(fixture::SegmentFile(prefix, number),
                           Compress(Header(TypicalRecords(number, kColumns, kLines)) + image, 9));
    }
    const SegmentSet segments = Discover(prefix);
    const Joined reference = JoinOnce(prefix, 1, false);
    ASSERT_EQ(reference.status, ExitStatus::kNormal) << reference.err;
    for (const int threads : {1, 2, 3, 10}) {
        File output = OpenFile(prefix, "wb");
        ASSERT_TRUE(output);
        static CombinedHeader header;
        EXPECT_EQ(RunFastPath(segments, output.get(), threads, header), FastPathEnd::kJoined)
            << threads << " threads";
        output.reset();
        EXPECT_TRUE(fixture::ReadFile(prefix) == reference.output) << threads << " threads";
    }
}

}  // namespace
