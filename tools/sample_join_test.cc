// Sample sets joined by the built velmarod: every set that the generator writes must join, with
// the generator's own pixels in the joined image.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "hrit/fields.h"
#include "sample_scene.h"
#include "sample_set.h"

namespace velmarod_tools {
namespace {

namespace fs = std::filesystem;

TEST(SampleJoinTest, EverySizeAndStreamCountJoins) {
    const struct {
        SampleKind kind;
        int size;
        int streams;
        int skipped;  // segment left out, 0 for none
    } cases[] = {
        {SampleKind::kInfrared, 10, 1, 0},     // the smallest image, one stream
        {SampleKind::kInfrared, 10, 2, 0},     // equal halves would cut through the header
        {SampleKind::kInfrared, 10, 20, 0},    // one image byte per stream
        {SampleKind::kVisible, 40, 7, 4},      // a segment left out
        {SampleKind::kInfrared, 100, 1, 0},    // one stream
        {SampleKind::kInfrared, 100, 2, 0},    // a set that did not join before
        {SampleKind::kInfrared, 100, 3, 0},    // the first stream its header and a third
        {SampleKind::kInfrared, 100, 100, 0},  // streams cut inside lines
        {SampleKind::kInfrared, 500, 4, 0},    // equal parts of the whole segment
        {SampleKind::kInfrared, 500, 5, 0},    // the first part would not hold the header
        {SampleKind::kVisible, 500, 3, 10},    // the last segment left out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", " << c.streams
                                        << " streams, without " << c.skipped);
        const fixture::TempDir dir;
        SampleOptions options;
        options.kind = c.kind;
        options.outputDir = dir.path.string();
        options.size = c.size;
        options.streams = c.streams;
        options.seed = 5;
        if (c.skipped > 0) options.skip[static_cast<std::size_t>(c.skipped - 1)] = true;
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(WriteSampleSet(options, summary, error)) << error;

        const fs::path prefix = dir.path / SegmentPrefix(options);
        const fixture::RunResult run = fixture::RunVelmarod(dir.path, {prefix.string()});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, c.skipped == 10 ? "Normal end (1-9).\n" : "Normal end (1-10).\n");
        EXPECT_EQ(run.out, "");

        // The joined image: the bands in order, fill bytes for the one left out.
        const int bands = c.skipped == 10 ? 9 : 10;
        const Scene scene = MakeScene(c.kind, c.size, options.seed);
        std::vector<unsigned char> image;
        for (int segment = 1; segment <= bands; ++segment) {
            const std::vector<unsigned char> band =
                segment == c.skipped ? std::vector<unsigned char>(BandImageBytes(options), 0xFF)
                                     : BandPixels(scene, segment);
            image.insert(image.end(), band.begin(), band.end());
        }
        const std::string joinedBytes = fixture::ReadFile(prefix);
        const std::vector<unsigned char> joined(joinedBytes.begin(), joinedBytes.end());
        ASSERT_GE(joined.size(), 8u);
        const std::uint32_t headerLength = GetU32(&joined[4]);
        ASSERT_EQ(joined.size(), headerLength + image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(),
                               joined.begin() + static_cast<std::ptrdiff_t>(headerLength)));
    }
}

}  // namespace
}  // namespace velmarod_tools
