// The fast path's blocks: wherever they lie in a segment file, junk between them, and the blocks
// it does not hold, decoded once more.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bzip2/framing.h"
#include "fastpath/fast_path_testing.h"

namespace {

using namespace fast_path_testing;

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
        for (const int threads : {1, 2, 3, 10, 64}) {
            const auto [end, report, output] = FastJoinOnce(prefix, threads);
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
            for (const int threads : {1, 2, 3, 15}) {
                const FastJoined fast = FastJoinOnce(prefix, threads);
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
// beyond what the threads may hold in all) is decoded once more with its band, and blocks decoded
// before their place is known are held and written once it is: the fast path still joins, and its
// output is the reference's.
TEST(FastPath, DecodesOnceMoreTheBlocksItDoesNotHold) {
    constexpr std::uint16_t kColumns = 1024;
    constexpr std::uint16_t kLines = 1536;  // bands of 3 MB
    constexpr std::size_t kBandBytes = 2u * kColumns * kLines;
    // Zeros, whose first block holds the whole band; runs of 20 equal bytes, whose first block
    // holds the whole band too but takes a while to decode; 900 kB of the band a block; or
    // 100 kB a block, each quick to decode.
    enum class Image { kZeros, kRuns, kBlocks, kSmallBlocks };
    auto image = [](Image kind, int number) {
        const auto seed = static_cast<std::uint32_t>(number);
        std::string bytes;
        if (kind == Image::kZeros) {
            bytes.assign(kBandBytes, '\0');
        } else if (kind == Image::kBlocks || kind == Image::kSmallBlocks) {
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
        // Blocks are decoded while a header is still read, before any place is known: they are
        // held. How soon depends on how the threads run, so the join is run until some were.
        bool held = false;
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
        {"small blocks decoded while a slow header is read",
         {Image::kRuns, Image::kSmallBlocks, Image::kSmallBlocks},
         {4, 15},
         true},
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
                                        set.images[i] == Image::kSmallBlocks ? 1 : 9));
        }
        const Joined reference = JoinOnce(prefix, 1, false);
        ASSERT_EQ(reference.status, ExitStatus::kNormal) << reference.err;
        for (const int threads : set.threads) {
            int held = 0;
            for (int run = 0; run < (set.held ? 50 : 1) && held == 0; ++run) {
                const auto [end, report, output] = FastJoinOnce(prefix, threads);
                EXPECT_EQ(end, FastPathEnd::kJoined) << threads << " threads";
                EXPECT_EQ(report.departure, Departure::kNone) << threads << " threads";
                EXPECT_TRUE(output == reference.output) << threads << " threads";
                EXPECT_EQ(report.segmentsByLibbzip2, 0) << threads << " threads";
                EXPECT_EQ(report.magicsPassedOver, 0) << threads << " threads";
                EXPECT_LE(report.mostHeld, report.heldBudget) << threads << " threads";
                held = report.blocksHeld;
            }
            EXPECT_TRUE(!set.held || held > 0) << threads << " threads: no block held";
        }
    }
}

}  // namespace
