// The synthetic scene of a sample image: the pixels of each band as 16-bit big-endian pixels
// holding 10-bit counts.
//
// An Earth disk (slightly flattened at the poles) with land, sea, clouds in latitude bands and
// limb darkening, sampled from smooth fields on a coarse grid of nodes and interpolated per
// pixel, with a fine tiled texture and a little sensor noise; constant space around it (count
// 1023 in the infrared, 0 in the visible). The pixels are a pure function of the kind, the size,
// the seed and the band: the same arguments give the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "sample_options.h"

namespace velmarod_tools {

// Disk geometry of an image of size x size pixels.
struct DiskGeometry {
    int size = 0;       // columns = lines of the full disk
    double center = 0;  // pixel coordinate of the sub-satellite point
    double radius = 0;  // equatorial disk radius in pixels
    double polarRadius = 0;
};

// Everything the pixels depend on, built once per image.
struct Scene {
    SampleKind kind = SampleKind::kInfrared;
    DiskGeometry geometry;
    std::uint32_t seed = 0;
    int cloudOctaves = 0;  // finer images get finer clouds
    int textureSide = 0;
    std::vector<unsigned char> texture;  // textureSide x textureSide values, 128 = neutral
};

// The scene of an image of `kind`, `size` x `size` pixels (a multiple of 10), and `seed`.
Scene MakeScene(SampleKind kind, int size, std::uint64_t seed);

// The smooth fields at one grid node.
struct NodeFields {
    float land = 0;   // continents where above the land level
    float cloud = 0;  // cloud amount before the latitude bands
    float top = 0;    // cloud top height / brightness
};

// Generates the lines of one band in order, keeping two rows of grid nodes and the state of the
// sensor noise. Memory stays at a few lines whatever the size.
struct BandGenerator {
    const Scene* scene = nullptr;
    int nextLine = 0;                            // full-disk line (0-based) that comes next
    std::vector<NodeFields> rowAbove, rowBelow;  // grid rows at or above / below the line
    int gridRow = -1;                            // index of rowAbove
    std::uint64_t noise = 0;                     // xorshift state of the sensor noise
};

// A generator for band `segment` (1..10) of `scene`, which must outlive it.
BandGenerator StartBand(const Scene& scene, int segment);

// Writes the band's next line to `out`: size pixels, 2 bytes each, big-endian.
void NextLine(BandGenerator& band, unsigned char* out);

// The whole image data of band `segment` (1..10): what NextLine gives for each of its lines, one
// after another.
std::vector<unsigned char> BandPixels(const Scene& scene, int segment);

}  // namespace velmarod_tools
