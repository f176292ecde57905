/*
 * Checks how a segment is split into bzip2 streams and what ends up in the files. The first test
 * compares StreamEnds with literal offsets and then with general rules over a grid of sizes. The
 * SampleSetTest cases write a whole set into a temporary directory, decompress segments again and
 * compare them with bytes built from BuildSegmentHeader, MakeScene and BandPixels, or with the
 * result of another run. A set must therefore be written before Segment can read from it.
 */
#include "sample_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "hrit/fields.h"
#include "sample_records.h"
#include "sample_scene.h"

namespace velmarod_tools {
namespace {

namespace fs = std::filesystem;

// With 100 + 1000 bytes in 2 streams the equal parts end at 550 and 1100. With 12000 + 2000 bytes
// in 3 streams an equal part of 4666 bytes would end inside the header, so the ends are 12000 plus
// 666, 1333 and 2000, the image shares being rounded down.
TEST(StreamEndsTest, FirstStreamHoldsTheHeaderAndImageBytesTheRestImageOnly) {
    const struct {
        std::uint64_t header, image;
        int streams;
        std::vector<std::uint64_t> ends;
    } cases[] = {
        {100, 1000, 1, {1100}},
        {100, 1000, 2, {550, 1100}},  // equal parts of the whole segment
        {100, 1000, 10, {110, 220, 330, 440, 550, 660, 770, 880, 990, 1100}},
        // The first of 11 equal parts would end with the header: the image is shared out.
        {100, 1000, 11, {190, 281, 372, 463, 554, 645, 736, 827, 918, 1009, 1100}},
        {12000, 2000, 2, {13000, 14000}},
        {12000, 2000, 3, {12666, 13333, 14000}},
        {12000, 4, 4, {12001, 12002, 12003, 12004}},  // one image byte each
        {100, 1, 1, {101}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.header << " + " << c.image << " in " << c.streams);
        EXPECT_EQ(StreamEnds(c.header, c.image, c.streams), c.ends);
    }
    // Whatever the sizes: the header whole in the first stream with at least one image byte,
    // every stream non-empty, the last one ending with the segment.
    for (std::uint64_t header : {1u, 16u, 999u, 12768u}) {
        for (std::uint64_t image : {1u, 2u, 7u, 320u, 2000u, 50000u}) {
            // The count stays within the image size, as StreamEnds requires. The step grows with
            // the count (1, 2, up to 7, then 9, 11), so small counts are all tried and large ones
            // only sampled.
            for (int streams = 1; streams <= 1000 && streams <= static_cast<int>(image);
                 streams += 1 + streams / 7) {
                const std::vector<std::uint64_t> ends = StreamEnds(header, image, streams);
                // Fatal on a mismatch, because front() and back() below must not be called on an
                // empty vector.
                ASSERT_EQ(ends.size(), static_cast<std::size_t>(streams));
                ASSERT_GT(ends.front(), header) << header << " " << image << " " << streams;
                ASSERT_EQ(ends.back(), header + image);
                // Strictly rising ends leave no stream after the first empty; the first one is
                // covered by its end lying past the header.
                for (std::size_t k = 1; k < ends.size(); ++k) ASSERT_LT(ends[k - 1], ends[k]);
            }
        }
    }
}

// Tries both sides of the limit: 10 pixels of 2 bytes allow 20 streams, and 21 is one too many.
TEST(StreamEndsTest, AtMostOneStreamPerImageByte) {
    SampleOptions options;
    options.size = 10;  // one line of 10 pixels per band: 20 image bytes
    std::string error;
    options.streams = 20;
    EXPECT_TRUE(CheckStreams(options, error));
    options.streams = 21;
    ASSERT_FALSE(CheckStreams(options, error));
    EXPECT_EQ(error,
              "--streams 21: a segment of this image has only 20 image bytes, and every stream "
              "needs at least one");
    const fixture::TempDir dir;
    // The directory "set" does not exist yet, so its absence after the call shows that the options
    // are turned down before anything is created.
    options.outputDir = (dir.path / "set").string();
    SampleSummary summary;
    EXPECT_FALSE(WriteSampleSet(options, summary, error));
    EXPECT_FALSE(fs::exists(options.outputDir));
}

// googletest builds a new fixture object for each test, so every test starts with its own dir_ and
// files cannot leak from one test into another.
class SampleSetTest : public testing::Test {
protected:
    // Options for a 40 x 40 image (ten bands of 4 lines) written to this test's directory.
    SampleOptions Small(SampleKind kind = SampleKind::kInfrared) const {
        SampleOptions options;
        options.kind = kind;
        options.outputDir = dir_.path.string();
        options.size = 40;
        return options;
    }

    // The decompressed bytes of segment file `segment`, whose bzip2 streams must all be sound, and
    // the decompressed size of each stream.
    std::vector<unsigned char> Segment(const SampleOptions& options, int segment,
                                       std::vector<std::size_t>& streamSizes) const {
        const fixture::Decompression decompressed =
            fixture::Decompress(fixture::ReadFile(dir_.path / SegmentFileName(options, segment)));
        // An ASSERT would not compile here, since it returns without a value. A damaged file is
        // reported and the caller still gets the bytes that were decompressed.
        EXPECT_TRUE(decompressed.sound);
        streamSizes = decompressed.streamSizes;
        return {decompressed.bytes.begin(), decompressed.bytes.end()};
    }

    fixture::TempDir dir_;
};

// Rebuilds each segment independently of the writer, as header plus band pixels, and adds up the
// sizes to compare them with the summary. The scene must be made with the same kind, size and seed
// as the options, or the pixels would differ.
TEST_F(SampleSetTest, EverySegmentIsItsHeaderFollowedByItsBand) {
    for (SampleKind kind : {SampleKind::kInfrared, SampleKind::kVisible}) {
        const SampleOptions options = Small(kind);
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(WriteSampleSet(options, summary, error)) << error;
        EXPECT_EQ(summary.segmentsWritten, 10);
        const Scene scene = MakeScene(kind, 40, options.seed);
        std::uint64_t raw = 0, compressed = 0;
        for (int segment = 1; segment <= kSegmentCount; ++segment) {
            SCOPED_TRACE(SegmentFileName(options, segment));
            std::vector<std::size_t> streams;
            const std::vector<unsigned char> data = Segment(options, segment, streams);
            EXPECT_EQ(streams.size(), 1u);
            std::vector<unsigned char> expected = BuildSegmentHeader(options, segment);
            // A band is 4 lines of 40 pixels at 2 bytes each, so 320 bytes follow the header.
            EXPECT_EQ(data.size(), expected.size() + 40 * 4 * 2);
            const std::vector<unsigned char> pixels = BandPixels(scene, segment);
            expected.insert(expected.end(), pixels.begin(), pixels.end());
            EXPECT_EQ(data, expected);
            raw += data.size();
            compressed += fs::file_size(dir_.path / SegmentFileName(options, segment));
        }
        EXPECT_EQ(summary.rawBytes, raw);
        EXPECT_EQ(summary.compressedBytes, compressed);
    }
}

TEST_F(SampleSetTest, SkippedSegmentsAreAbsent) {
    SampleOptions options = Small();
    // The skip flags count from 0 while segments count from 1: entries 2 and 6 are segments 3 and
    // 7.
    options.skip[2] = options.skip[6] = true;
    // The unnamed stream is closed at the end of this statement, so the stale file is complete on
    // disk before the set is written.
    std::ofstream(dir_.path / SegmentFileName(options, 3)) << "left over";
    SampleSummary summary;
    std::string error;
    ASSERT_TRUE(WriteSampleSet(options, summary, error)) << error;
    EXPECT_EQ(summary.segmentsWritten, 8);
    for (int segment = 1; segment <= kSegmentCount; ++segment) {
        EXPECT_EQ(fs::exists(dir_.path / SegmentFileName(options, segment)),
                  segment != 3 && segment != 7)
            << segment;
    }
}

// The single-stream output serves as the reference: splitting may move the stream boundaries but
// must not change one decompressed byte.
TEST_F(SampleSetTest, StreamsSplitTheSameBytesBehindTheHeader) {
    SampleOptions options = Small();
    SampleSummary summary;
    std::string error;
    ASSERT_TRUE(WriteSampleSet(options, summary, error)) << error;
    std::vector<std::size_t> sizes;
    const std::vector<unsigned char> single = Segment(options, 4, sizes);
    ASSERT_EQ(sizes.size(), 1u);
    // The 32-bit number at byte 4 of a segment is its total header length, so the image data
    // starts at that offset.
    const std::size_t header = GetU32(&single[4]);

    // 320 is the largest count possible here, with a single image byte in each stream.
    for (int n : {2, 3, 7, 320}) {
        SCOPED_TRACE(n);
        options.streams = n;
        ASSERT_TRUE(WriteSampleSet(options, summary, error)) << error;
        sizes.clear();
        EXPECT_EQ(Segment(options, 4, sizes), single);
        ASSERT_EQ(sizes.size(), static_cast<std::size_t>(n));
        EXPECT_GT(sizes[0], header);
        // The image bytes shared out evenly: the header comes on top of the first share.
        const std::size_t image = single.size() - header;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            // These bounds hold only when the header is too long for equal parts; for 2 streams
            // that takes a header of about 320 bytes or more. With n = 7, 320 / 7 gives 45, so
            // each share is 45 or 46 bytes.
            const std::size_t share = sizes[k] - (k == 0 ? header : 0);
            EXPECT_GE(share, image / static_cast<std::size_t>(n));
            EXPECT_LE(share, image / static_cast<std::size_t>(n) + 1);
        }
    }
}

TEST_F(SampleSetTest, SeedMakesTheOutputDeterministic) {
    // Each call overwrites the files of the call before. That does no harm, because the bytes of
    // segment 5 are returned in memory before the next seed is written.
    auto imageOf = [&](std::uint64_t seed) {
        SampleOptions options = Small();
        options.seed = seed;
        options.size = 100;  // enough disk pixels for the noise to show
        SampleSummary summary;
        std::string error;
        EXPECT_TRUE(WriteSampleSet(options, summary, error)) << error;
        std::vector<std::size_t> streams;
        return Segment(options, 5, streams);
    };
    const std::vector<unsigned char> first = imageOf(7);
    EXPECT_EQ(imageOf(7), first);
    const std::vector<unsigned char> other = imageOf(8);
    ASSERT_EQ(other.size(), first.size());
    const std::size_t headerLength = GetU32(&first[4]);
    // The seed may change pixels only, so the headers must match. The size check above keeps this
    // comparison within both vectors.
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(headerLength),
                           other.begin()));
    EXPECT_NE(other, first);
}

}  // namespace
}  // namespace velmarod_tools
