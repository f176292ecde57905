/*
 * Checks the generated pixels through BandPixels, on images small enough to scan completely. The
 * tests look at the range of the counts, the place and area of the disk against the space around
 * it, and whether the same arguments give the same bytes. Space is recognized by its constant
 * count, which differs between the two kinds.
 */
#include "sample_scene.h"

#include <gtest/gtest.h>

#include <vector>

#include "hrit/fields.h"

namespace velmarod_tools {
namespace {

int SpaceCount(SampleKind kind) { return kind == SampleKind::kInfrared ? 1023 : 0; }

// The count of pixel `column` of line `line` (0-based, within the band) of band pixels.
int CountAt(const std::vector<unsigned char>& pixels, int size, int line, int column) {
    return GetU16(&pixels[static_cast<std::size_t>(2 * (line * size + column))]);
}

TEST(SampleSceneTest, BandsHoldTenBitCountsWithSpaceAroundTheDisk) {
    for (SampleKind kind : {SampleKind::kInfrared, SampleKind::kVisible}) {
        const Scene scene = MakeScene(kind, 40, 1);
        for (int segment = 1; segment <= kSegmentCount; ++segment) {
            SCOPED_TRACE(segment);
            const std::vector<unsigned char> pixels = BandPixels(scene, segment);
            ASSERT_EQ(pixels.size(), 40u * 4u * 2u);
            for (std::size_t p = 0; p < pixels.size(); p += 2) {
                ASSERT_LE(GetU16(&pixels[p]), 1023u);
            }
            // Space in the corners of the image, Earth in its middle.
            if (segment == 1) {
                EXPECT_EQ(CountAt(pixels, 40, 0, 0), SpaceCount(kind));
            }
            if (segment == 10) {
                EXPECT_EQ(CountAt(pixels, 40, 3, 39), SpaceCount(kind));
            }
            if (segment == 6) {
                EXPECT_NE(CountAt(pixels, 40, 0, 20), SpaceCount(kind));
            }
        }
    }
}

// Pixels at 1023 count as space, so a disk pixel clamped to that value would be missing from the
// sum. The expected share is pi x (1356.3 / 2750)^2 x 0.99665 = 0.7616.
TEST(SampleSceneTest, TheDiskIsCenteredAndHasTheEarthsSize) {
    const int size = 200;
    const Scene scene = MakeScene(SampleKind::kInfrared, size, 3);
    std::vector<int> diskPixels;  // per band
    int total = 0;
    for (int segment = 1; segment <= kSegmentCount; ++segment) {
        const std::vector<unsigned char> pixels = BandPixels(scene, segment);
        int disk = 0;
        for (std::size_t p = 0; p < pixels.size(); p += 2) {
            disk += GetU16(&pixels[p]) != 1023 ? 1 : 0;
        }
        diskPixels.push_back(disk);
        total += disk;
    }
    // A disk of 1356.3 of 2750 pixels in radius, 0.3 % flatter from pole to pole: 76 %.
    EXPECT_NEAR(total / static_cast<double>(size * size), 0.7616, 0.005);
    for (int k = 0; k < kSegmentCount / 2; ++k) {
        EXPECT_EQ(diskPixels[static_cast<std::size_t>(k)],
                  diskPixels[static_cast<std::size_t>(kSegmentCount - 1 - k)])
            << "bands " << k + 1 << " and " << kSegmentCount - k;
    }
}

TEST(SampleSceneTest, PixelsDependOnTheSeedAndTheBandOnly) {
    const std::vector<unsigned char> first =
        BandPixels(MakeScene(SampleKind::kInfrared, 100, 7), 5);
    const Scene again = MakeScene(SampleKind::kInfrared, 100, 7);
    // Generating band 4 first shows that no noise state carries over, since StartBand seeds the
    // noise from the segment and the scene seed.
    EXPECT_EQ(BandPixels(again, 4).size(), first.size());
    EXPECT_EQ(BandPixels(again, 5), first);  // also after another band of the same scene

    const std::vector<unsigned char> other =
        BandPixels(MakeScene(SampleKind::kInfrared, 100, 8), 5);
    // Equal sizes ensure that the next check finds different pixels and not just different
    // lengths.
    ASSERT_EQ(other.size(), first.size());
    EXPECT_NE(other, first);
    // At 100 pixels the disk radius is 49.32, while column 0 is 49.5 from the center, so this
    // pixel is space on every line.
    EXPECT_EQ(CountAt(other, 100, 0, 0), CountAt(first, 100, 0, 0));  // the same space
    EXPECT_NE(BandPixels(again, 6), first);
}

}  // namespace
}  // namespace velmarod_tools
