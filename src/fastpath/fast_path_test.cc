#include "fastpath/fast_path.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bzip2/framing.h"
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
    Departure departure;   // why the fast path hands it back (kNone: it joins it)
    Departure toLibbzip2;  // why segment 2 goes to libbzip2 (kNone: it is joined by blocks)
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

// A join on the fast path alone, on `threads` threads: how it ended, what it reported and the
// output it left.
struct FastJoined {
    FastPathEnd end = FastPathEnd::kHandedBack;
    FastPathReport report;
    std::string output;
};

FastJoined FastJoinOnce(const SegmentSet& segments, const std::string& prefix, int threads) {
    FastJoined joined;
    File output = OpenFile(prefix, "wb");
    EXPECT_TRUE(output);
    if (!output) return joined;
    static CombinedHeader header;
    joined.end = RunFastPath(segments, output.get(), threads, header, &joined.report);
    output.reset();
    joined.output = fixture::ReadFile(prefix);
    return joined;
}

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
        {"a segment that vanished", Compress(band2), kSegmentNotOpened, kNone,
         [](const fs::path& d) { fs::remove(d / "img_002.bz2"); }},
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
            FastPathReport report;
            const FastPathEnd end = RunFastPath(segments, output.get(), threads, header, &report);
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
    const SegmentSet segments = Discover(prefix);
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
    const FastPathEnd end = RunFastPath(segments, output.get(), 3, header, &report);
    setrlimit(RLIMIT_AS, &previous);
    output.reset();
    EXPECT_EQ(end, FastPathEnd::kHandedBack);
    EXPECT_EQ(report.departure, Departure::kNoRoom);
    EXPECT_EQ(report.units, 0);
    EXPECT_EQ(fixture::ReadFile(prefix), "");
}

// A segment file of `number` made of compressed pieces around `middle`: its header and `before`
// image bytes in a stream of their own, then the file `middle` (whose content is `middleContent`),
// then a stream of as many image bytes as make whole lines of NC 4.
std::string AroundMiddle(int number, std::size_t before, const std::string& middle,
                         const std::string& middleContent) {
    const std::size_t lines = (before + middleContent.size()) / 8 + 1;
    const std::string header = Header(TypicalRecords(number, 4, static_cast<std::uint16_t>(lines)));
    const std::size_t after = lines * 8 - before - middleContent.size();
    return Compress(header + ImageBytes(number, before)) + middle +
           Compress(ImageBytes(number + 100, after));
}

// Segments whose blocks lie anywhere: at every bit offset, in streams of one block or of many, one
// block or many a segment, with magics inside a block's bits where no block starts, and a block
// that our decoder refuses. On any number of threads the fast path joins them, and its output is
// the reference's.
TEST(FastPath, BlocksWhereverTheyLie) {
    struct Layout {
        std::string what;
        std::function<std::string(int number)> file;  // segment `number`'s file
        bool falseMagics = false;                     // magics where no block starts
        bool refused = false;                         // a block that our decoder refuses
    };
    std::vector<Layout> layouts = {
        {"one block", [](int n) { return Compress(Content(n, 800, 100), 9); }},
        {"many blocks of 100 kB",
         [](int n) {
             return Compress(
                 Header(TypicalRecords(n, 100, 3000)) +
                     fixture::Pseudorandom(std::size_t{200} * 3000, static_cast<std::uint32_t>(n)),
                 1);
         }},
        {"spliced streams: blocks at every bit offset, an empty stream, streams of one block",
         [](int n) {
             const std::string content = Content(n, 8 * 5000, 5000);
             std::vector<std::string> pieces;
             for (std::size_t at = 0, size = 977; at < content.size(); at += size, size += 1213) {
                 pieces.push_back(content.substr(at, size));
             }
             const std::size_t half = pieces.size() / 2;
             return fixture::SplicedStreams(
                        {{pieces.begin(), pieces.begin() + 3},
                         {},
                         {pieces.begin() + 3, pieces.begin() + static_cast<long>(half)},
                         {pieces[half]},
                         {pieces.begin() + static_cast<long>(half) + 1, pieces.end()}},
                        5)
                 .file;
         }},
    };
    for (const std::uint64_t magic : {bzip2::kBlockMagic, bzip2::kEndMagic}) {
        for (unsigned shift = 0; shift < 8; ++shift) {
            const fixture::BlockLayout stream = fixture::StreamWithFalseMagic(magic, shift);
            layouts.push_back(
                {std::string(magic == bzip2::kBlockMagic ? "a block" : "an end") +
                     " magic inside a block, at bit " + std::to_string(shift),
                 [stream](int n) { return AroundMiddle(n, 40, stream.file, stream.content); },
                 true});
        }
    }
    layouts.push_back({"a randomised block between two normal streams",
                       [](int n) {
                           // Shorter than the first byte that a randomised block's bytes change at,
                           // so that the randomising is nothing to undo.
                           fixture::HandMadeBlock block;
                           block.bytes = fixture::FirstStage(ImageBytes(n + 50, 600));
                           block.randomised = true;
                           const fixture::BlockLayout middle = fixture::HandMadeStream({block});
                           return AroundMiddle(n, 100, middle.file, middle.content);
                       },
                       false, true});
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        fixture::TempDir dir;
        const std::string prefix = (dir.path / "img_").string();
        for (const int number : {1, 2, 4}) {
            fixture::WriteFile(fixture::SegmentFile(prefix, number), layout.file(number));
        }
        const Joined reference = JoinOnce(prefix, 1, false);
        ASSERT_EQ(reference.status, ExitStatus::kNormal) << reference.err;
        const SegmentSet segments = Discover(prefix);
        for (const int threads : {1, 2, 3, 10, 64}) {
            const auto [end, report, output] = FastJoinOnce(segments, prefix, threads);
            EXPECT_EQ(end, FastPathEnd::kJoined) << threads << " threads";
            EXPECT_EQ(report.departure, Departure::kNone) << threads << " threads";
            EXPECT_TRUE(output == reference.output) << threads << " threads";
            // Each segment is joined block by block, but one that our decoder refuses; the
            // magics where no block starts are found, and passed over.
            EXPECT_EQ(report.segmentsByLibbzip2, layout.refused ? 3 : 0) << threads << " threads";
            for (const int position : {0, 1, 3}) {
                EXPECT_EQ(report.toLibbzip2[static_cast<std::size_t>(position)],
                          layout.refused ? Departure::kBlockRefused : Departure::kNone)
                    << threads << " threads";
            }
            EXPECT_EQ(report.magicsPassedOver > 0, layout.falseMagics) << threads << " threads";
        }
    }
}

// A join runs at most one thread for each unit of work it has: a small image asked to run on 256
// threads (what VELMAROD_THREADS=256 asks for) starts a few, not as many as the memory would allow.
// Asked for fewer threads than it has units, it starts them all.
TEST(FastPath, RunsAtMostOneThreadAUnitOfWork) {
    fixture::TempDir dir;
    const std::string prefix = (dir.path / "img_").string();
    for (const int number : {1, 2, 3}) {
        fixture::WriteFile(fixture::SegmentFile(prefix, number), Compress(Content(number)));
    }
    const SegmentSet segments = Discover(prefix);
    const Joined reference = JoinOnce(prefix, 1, false);
    for (const int asked : {2, 3, 256}) {
        SCOPED_TRACE(testing::Message() << asked << " threads asked for");
        const FastJoined fast = FastJoinOnce(segments, prefix, asked);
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

// Junk bits between a block and the block or end of stream behind it: the magic there starts
// elsewhere than where the block before it ended, and libbzip2 fails where the junk starts. The
// fast path does not join such a segment, and the join on any number of threads ends as the
// reference does: "read image(2) error!", status 3, and the same bytes in the output.
TEST(FastPath, LeavesJunkBetweenBlocksToTheReference) {
    constexpr std::uint16_t kColumns = 100;
    constexpr std::uint16_t kLines = 30;  // bands of 6000 bytes
    const auto typical = [&](int number) {
        return Header(TypicalRecords(number, kColumns, kLines)) + ImageBytes(number, 6000);
    };
    // Segment 2 in six blocks of one stream: its header and 1000 image bytes, then 1000 a block.
    const std::string content2 = typical(2);
    const std::size_t header2 = content2.size() - 6000;
    std::vector<std::string> pieces = {content2.substr(0, header2 + 1000)};
    for (std::size_t at = header2 + 1000; at < content2.size(); at += 1000) {
        pieces.push_back(content2.substr(at, 1000));
    }
    const fixture::BlockLayout layout = fixture::SplicedStreams({pieces}, 1);
    ASSERT_EQ(layout.blockBits.size(), 6u);
    const struct {
        const char* what;
        std::uint64_t at;
    } places[] = {
        {"behind the block that ends the header", layout.blockBits[1]},
        {"between two blocks of image data", layout.blockBits[3]},
        {"between the last block and the end of the stream", layout.endBits[0]},
    };
    for (const auto& place : places) {
        for (const int count : {1, 5, 8, 17}) {
            SCOPED_TRACE(testing::Message() << count << " junk bits " << place.what);
            fixture::TempDir dir;
            const std::string prefix = (dir.path / "img_").string();
            fixture::WriteFile(fixture::SegmentFile(prefix, 1), Compress(typical(1)));
            fixture::WriteFile(fixture::SegmentFile(prefix, 2),
                               fixture::WithBitsInserted(layout, place.at, 0x1B2D3u, count));
            fixture::WriteFile(fixture::SegmentFile(prefix, 3), Compress(typical(3)));
            const Joined reference = JoinOnce(prefix, 1, false);
            ASSERT_EQ(reference.status, ExitStatus::kSegmentRead);
            ASSERT_EQ(reference.err, "read image(2) error!\n");
            const SegmentSet segments = Discover(prefix);
            for (const int threads : {1, 2, 3, 15}) {
                const FastJoined fast = FastJoinOnce(segments, prefix, threads);
                EXPECT_EQ(fast.end, FastPathEnd::kHandedBack) << threads << " threads";
                // No magic where the block before ended: libbzip2 fails at the junk.
                EXPECT_EQ(DepartureName(fast.report.toLibbzip2[1]), std::string("no-magic"))
                    << threads << " threads";
                EXPECT_EQ(DepartureName(fast.report.departure), std::string("libbzip2-failed"))
                    << threads << " threads";
                EXPECT_TRUE(fast.output.empty()) << threads << " threads";
                const Joined joined = JoinOnce(prefix, threads, true);
                EXPECT_EQ(joined.status, reference.status) << threads << " threads";
                EXPECT_EQ(joined.err, reference.err) << threads << " threads";
                EXPECT_TRUE(joined.output == reference.output) << threads << " threads";
            }
        }
    }
}

// The rest of a block behind a header that is not held (longer than one segment may hold, or
// beyond what the threads may hold in all) is decoded once more with its band: the fast path still
// joins, and its output is the reference's.
TEST(FastPath, DecodesOnceMoreTheBlocksItDoesNotHold) {
    constexpr std::uint16_t kColumns = 1024;
    constexpr std::uint16_t kLines = 1536;  // bands of 3 MB
    constexpr std::size_t kBandBytes = 2u * kColumns * kLines;
    // Zeros, whose first block holds the whole band; runs of 20 equal bytes, whose first block
    // holds the whole band too but takes a while to decode; or 900 kB of the band a block.
    enum class Image { kZeros, kRuns, kBlocks };
    auto image = [](Image kind, int number) {
        const auto seed = static_cast<std::uint32_t>(number);
        std::string bytes;
        if (kind == Image::kZeros) {
            bytes.assign(kBandBytes, '\0');
        } else if (kind == Image::kBlocks) {
            bytes = fixture::Pseudorandom(kBandBytes, seed);
        } else {
            for (const char byte : fixture::Pseudorandom(kBandBytes / 20, seed)) {
                bytes.append(20, byte);
            }
            bytes.resize(kBandBytes, '\0');
        }
        return bytes;
    };
    struct Set {
        const char* what;
        std::vector<Image> images;  // of segments 1, 2, ...
        std::vector<int> threads;
    };
    const Set sets[] = {
        {"ten segments",
         {Image::kZeros, Image::kBlocks, Image::kZeros, Image::kBlocks, Image::kZeros,
          Image::kBlocks, Image::kRuns, Image::kBlocks, Image::kRuns, Image::kBlocks},
         {1, 2, 3, 10}},
        // On three threads, segment 2's header is still read when the other headers are in and
        // its file is scanned: its blocks are made before the header is read, and the one that
        // the header stage could not hold is decoded once more all the same.
        {"a slow header among quick ones",
         {Image::kZeros, Image::kRuns, Image::kZeros, Image::kZeros},
         {3, 3, 3, 2}},
    };
    for (const Set& set : sets) {
        SCOPED_TRACE(set.what);
        fixture::TempDir dir;
        const std::string prefix = (dir.path / "img_").string();
        for (std::size_t i = 0; i < set.images.size(); ++i) {
            const int number = static_cast<int>(i) + 1;
            fixture::WriteFile(fixture::SegmentFile(prefix, number),
                               Compress(Header(TypicalRecords(number, kColumns, kLines)) +
                                            image(set.images[i], number),
                                        9));
        }
        const SegmentSet segments = Discover(prefix);
        const Joined reference = JoinOnce(prefix, 1, false);
        ASSERT_EQ(reference.status, ExitStatus::kNormal) << reference.err;
        for (const int threads : set.threads) {
            const auto [end, report, output] = FastJoinOnce(segments, prefix, threads);
            EXPECT_EQ(end, FastPathEnd::kJoined) << threads << " threads";
            EXPECT_EQ(report.departure, Departure::kNone) << threads << " threads";
            EXPECT_TRUE(output == reference.output) << threads << " threads";
            EXPECT_EQ(report.segmentsByLibbzip2, 0) << threads << " threads";
            EXPECT_EQ(report.magicsPassedOver, 0) << threads << " threads";
        }
    }
}

}  // namespace
