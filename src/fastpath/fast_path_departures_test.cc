// The fast path's departures: each way of departing from the normal case and the reason that it
// records, and the hand-back without room.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bzip2/framing.h"
#include "fastpath/fast_path_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace fast_path_testing;
using fixture::CompressPieces;
using fixture::Record;

struct Case {
    const char* what;
    std::string segment2;  // the file of segment 2; segments 1 and 3 are typical
    Departure departure;   // why the fast path hands it back (kNone: it joins it)
    Departure toLibbzip2;  // why segment 2 goes to libbzip2 (kNone: it is joined by blocks)
    // Done to the directory before discovery (may be none).
    std::function<void(const fs::path& directory)> prepare;
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

// What the fast path joins and what it hands back, one case for each way of departing from the
// normal case, and the reason it records: a segment that our decoder does not take is joined by
// libbzip2 on its thread; what libbzip2 would not join either is handed back, with the output left
// empty and nothing held, and the join that follows is the reference's.
TEST(FastPath, JoinsOrHandsBack) {
    std::signal(SIGXFSZ, SIG_IGN);  // as the tool does: a write beyond the limit fails
    const std::string header2 = Header(TypicalRecords(2, 4, 2));
    const std::string band2 = Content(2);
    std::string flipped = Compress(band2);
    flipped[flipped.size() / 2] = static_cast<char>(~flipped[flipped.size() / 2]);
    std::vector<std::string> longHeader = TypicalRecords(2, 4, 2);
    longHeader.insert(longHeader.begin() + 3, 3, Record(3, std::string(30000, 'x')));
    std::vector<std::string> unusable = TypicalRecords(2, 4, 2);
    unusable[1] = fixture::ImageStructure(0, 2);
    // The same stream with a bit of its combined CRC changed (the last bytes are the CRC's, but
    // for at most 7 bits of padding in the last one).
    std::string badCombinedCrc = Compress(band2);
    badCombinedCrc[badCombinedCrc.size() - 2] ^= 0x10;
    // A stream of one block whose stored CRC, and the combined CRC with it, have a bit changed:
    // the stream's end agrees with the block, but the block's bytes do not. Our decoder reads the
    // header records, and refuses the block at its end.
    const fixture::BlockLayout oneBlock = fixture::SplicedStreams({{band2}});
    std::string badBlockCrc = oneBlock.file;
    for (const std::uint64_t magic : {oneBlock.blockBits[0], oneBlock.endBits[0]}) {
        const std::uint64_t bit = bzip2::CrcBit(magic) + 5;  // a bit of the CRC behind the magic
        badBlockCrc[bit / 8] = static_cast<char>(badBlockCrc[bit / 8] ^ (0x80 >> bit % 8));
    }
    // A header whose total header length says that its image data start 20 bytes behind its
    // records, beyond the end of the first stream: segment 2's header and 5 bytes in a stream,
    // the 20 bytes between and its band in a second one.
    std::string farHeader = header2;
    farHeader.replace(4, 4, fixture::U32(static_cast<std::uint32_t>(header2.size() + 20)));
    const std::string farBand = farHeader + ImageBytes(102, 20) + ImageBytes(2, 16);
    // Many empty streams behind a whole band: more magics in one piece of the file than a thread
    // keeps.
    std::string emptyStreams;
    for (int i = 0; i < 1100; ++i) emptyStreams += Compress("");
    // A randomised block, which our decoder refuses and libbzip2 decodes.
    fixture::HandMadeBlock randomised;
    randomised.bytes = fixture::FirstStage(band2);
    randomised.randomised = true;
    using enum Departure;
    const Case cases[] = {
        {"a normal join", Compress(band2), kNone, kNone, nullptr},
        {"a randomised block", fixture::HandMadeStream({randomised}).file, kNone, kHeaderRefused,
         nullptr},
        {"a randomised block behind a normal one",
         Compress(band2.substr(0, header2.size() + 5)) +
             fixture::HandMadeStream({[&] {
                 fixture::HandMadeBlock block = randomised;
                 block.bytes = fixture::FirstStage(band2.substr(header2.size() + 5));
                 return block;
             }()})
                 .file,
         kNone, kBlockRefused, nullptr},
        {"a damaged block", flipped, kHeaderUnreadable, kNone, nullptr},
        {"a first block whose CRC is not its bytes'", badBlockCrc, kLibbzip2Failed,
         kHeaderBlockRefused, nullptr},
        {"a cut inside a stream", Compress(band2).substr(0, Compress(band2).size() - 20),
         kHeaderUnreadable, kNone, nullptr},
        {"a combined CRC that is not its blocks'", badCombinedCrc, kLibbzip2Failed, kBadStreamEnd,
         nullptr},
        {"a segment that is no regular file", "", kSegmentNotOpened, kNone,
         [](const fs::path& d) {
             fs::remove(d / "img_002.bz2");
             fs::create_directory(d / "img_002.bz2");
         }},
        {"a header that ends with its stream", CompressPieces(band2, {header2.size()}),
         kHeaderUnreadable, kNone, nullptr},
        {"a header across two streams", CompressPieces(band2, {header2.size() - 7}),
         kHeaderUnreadable, kNone, nullptr},
        {"a header that cannot be used", Compress(Header(unusable) + ImageBytes(2, 16)),
         kHeaderUnusable, kNone, nullptr},
        {"a header longer than what is kept of it",
         Compress(Header(longHeader) + ImageBytes(2, 16)), kHeaderUnreadable, kNone, nullptr},
        {"fewer image bytes than a band", Compress(Content(2, 12)), kShortBand, kNone, nullptr},
        {"more image bytes than a band", Compress(Content(2, 20)), kBeyondBand, kNone, nullptr},
        // libbzip2 decides whether it reads on into the stream behind the band.
        {"a further stream behind a whole band", Compress(band2) + Compress(""), kNone,
         kStreamBehindBand, nullptr},
        {"bytes between two streams",
         Compress(band2.substr(0, header2.size() + 5)) + std::string(3, '\0') +
             Compress(band2.substr(header2.size() + 5)),
         kLibbzip2Failed, kNoStreamHeader, nullptr},
        {"image data that start beyond the first stream",
         CompressPieces(farBand, {header2.size() + 5}), kLibbzip2Failed, kHeaderBeyondStream,
         nullptr},
        {"more magics than are kept", Compress(band2) + emptyStreams, kNone, kTooManyMagics,
         nullptr},
        {"bytes behind the last stream", Compress(band2) + std::string(3, '\0'), kLibbzip2Failed,
         kStreamBehindBand, nullptr},
        // Its header ends with its stream: neither decoder reads it within the first stream.
        {"a band without lines", Compress(Content(2, 0, 0)), kHeaderUnreadable, kNone, nullptr},
        {"bands without lines, bytes behind each header", Compress(Content(2, 16, 0)), kNoLines,
         kNone,
         [](const fs::path& d) {
             for (const int number : {1, 3}) {
                 fixture::WriteFile(fixture::SegmentFile((d / "img_").string(), number),
                                    Compress(Content(number, 16, 0)));
             }
         }},
        // NL negative as a signed 16-bit number: no lines either.
        {"bands of negative lines", Compress(Content(2, 16, 0xFFFD)), kNoLines, kNone,
         [](const fs::path& d) {
             for (const int number : {1, 3}) {
                 fixture::WriteFile(fixture::SegmentFile((d / "img_").string(), number),
                                    Compress(Content(number, 16, 0xFFFD)));
             }
         }},
        {"a write that fails", Compress(band2), kWriteFailed, kNone, nullptr, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        const std::string prefix = (dir.path / "img_").string();
        fixture::WriteFile(fixture::SegmentFile(prefix, 1), Compress(Content(1)));
        fixture::WriteFile(fixture::SegmentFile(prefix, 2), c.segment2);
        fixture::WriteFile(fixture::SegmentFile(prefix, 3), Compress(Content(3)));
        if (c.prepare) c.prepare(dir.path);
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = std::min(previous.rlim_max, c.fileSizeLimit);
        setrlimit(RLIMIT_FSIZE, &limited);
        for (const int threads : {1, 3}) {
            OpenedSegments opened;
            const SegmentSet segments = Discover(prefix, &opened);
            ASSERT_EQ(segments.first, 0);
            File output = OpenFile(prefix, "wb");
            ASSERT_TRUE(output);
            static CombinedHeader header;
            FastPathReport report;
            const FastPathEnd end =
                RunFastPath(segments, opened, output.get(), threads, header, &report);
            output.reset();
            EXPECT_EQ(DepartureName(report.departure), std::string(DepartureName(c.departure)))
                << threads << " threads";
            EXPECT_EQ(DepartureName(report.toLibbzip2[1]), std::string(DepartureName(c.toLibbzip2)))
                << threads << " threads";
            EXPECT_EQ(report.segmentsByLibbzip2, c.toLibbzip2 == kNone ? 0 : 1)
                << threads << " threads";
            if (c.departure == kNone) {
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

// Where the address space has not the room for all that the join needs, the fast path touches
// nothing: it hands the join back at once, for lack of room.
TEST(FastPath, HandsBackWithoutRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space beyond any such limit";
#endif
    fixture::TempDir dir;
    const std::string prefix = (dir.path / "img_").string();
    for (const int number : {1, 2, 3}) {
        fixture::WriteFile(fixture::SegmentFile(prefix, number), Compress(Content(number)));
    }
    OpenedSegments opened;
    const SegmentSet segments = Discover(prefix, &opened);
    File output = OpenFile(prefix, "wb");
    ASSERT_TRUE(output);
    // Room for little more than what the process has mapped now.
    const std::string statm = fixture::ReadFile("/proc/self/statm");
    const auto mapped =
        static_cast<rlim_t>(std::stoull(statm)) * static_cast<rlim_t>(getpagesize());
    rlimit previous{};
    getrlimit(RLIMIT_AS, &previous);
    rlimit limited = previous;
    limited.rlim_cur = std::min(previous.rlim_max, mapped + (rlim_t{1} << 20));
    static CombinedHeader header;
    FastPathReport report;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    const FastPathEnd end = RunFastPath(segments, opened, output.get(), 3, header, &report);
    setrlimit(RLIMIT_AS, &previous);
    output.reset();
    EXPECT_EQ(end, FastPathEnd::kHandedBack);
    EXPECT_EQ(report.departure, Departure::kNoRoom);
    EXPECT_EQ(report.units, 0);
    EXPECT_EQ(fixture::ReadFile(prefix), "");
}

}  // namespace
