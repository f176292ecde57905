#include "sample_scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "sample_noise.h"

namespace velmarod_tools {
namespace {

// Earth's disk radius in infrared pixels: equatorial, and the polar/equatorial ratio.
constexpr double kInfraredDiskRadius = 1356.3;
constexpr double kPolarRatio = 0.99665;

constexpr int kGridStep = 8;  // pixels between the coarse grid nodes

// Fine texture in pixel units (cloud edges, cumulus, terrain), tiled over the image. Its side
// is a power of two, the smallest from 128 to 1024 that covers the image.
constexpr int kMinTextureSide = 128;
constexpr int kMaxTextureSide = 1024;
constexpr std::array<int, 7> kTexturePeriods = {128, 64, 32, 16, 8, 4, 2};
constexpr std::array<double, 7> kTextureWeights = {1.0, 0.6, 0.35, 0.25, 0.3, 0.5, 0.7};

constexpr double kLandLevel = 0.53;
constexpr double kCloudLow = 0.47;  // cloud field values where cover begins and is complete
constexpr double kCloudHigh = 0.64;
constexpr double kCloudEdgeTexture = 0.10;  // how ragged the cloud edges are
constexpr double kCloudTexture = 1.0;       // texture inside clouds
constexpr double kGroundTexture = 0.3;      // texture of land
constexpr double kSeaTexture = 0.1;         // texture of the sea (haze, thin cloud)
constexpr int kInfraredSpaceCount = 1023;   // colder than the coldest calibrated temperature
constexpr int kVisibleSpaceCount = 0;
constexpr int kMaxCount = 1023;

// Sensor noise in counts, picked by 3 random bits.
constexpr std::array<int, 8> kSensorNoise = {-2, -1, -1, 0, 0, 1, 1, 2};

DiskGeometry MakeGeometry(int size) {
    const double scale = size / static_cast<double>(kInfraredSize);
    return DiskGeometry{size, size / 2.0, kInfraredDiskRadius * scale,
                        kInfraredDiskRadius * scale * kPolarRatio};
}

std::vector<unsigned char> MakeTexture(int side, std::uint32_t seed) {
    double total = 0.0;
    for (double w : kTextureWeights) total += w;
    std::vector<unsigned char> texture(static_cast<std::size_t>(side) *
                                       static_cast<std::size_t>(side));
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            double sum = 0.0;
            for (std::size_t i = 0; i < kTexturePeriods.size(); ++i) {
                sum += kTextureWeights[i] * TileNoise(x, y, side, kTexturePeriods[i], seed);
            }
            // Stretch the sum, which clusters around 0.5, to use most of the byte.
            const double value = 128.0 + 2.2 * 255.0 * (sum / total - 0.5);
            texture[static_cast<std::size_t>(y * side + x)] =
                static_cast<unsigned char>(std::clamp(value, 0.0, 255.0));
        }
    }
    return texture;
}

// Texture value (-0.5..0.5) at a pixel: two lookups at different scales, so that the tile
// does not show as a repeating pattern.
double TextureAt(const Scene& scene, int column, int line) {
    const int mask = scene.textureSide - 1;
    auto at = [&](int x, int y) {
        return scene.texture[static_cast<std::size_t>((y & mask) * scene.textureSide + (x & mask))];
    };
    const int sum = at(column, line) + at(column * 3 / 4 + 389, line * 3 / 4 + 701);
    return sum / 510.0 - 0.5;
}

// Position of pixel (column, line) on the disk, in disk radii: u east, v south.
struct DiskPoint {
    double u, v;
};
DiskPoint DiskCoordinates(const DiskGeometry& geometry, double column, double line) {
    return DiskPoint{(column + 0.5 - geometry.center) / geometry.radius,
                     (line + 0.5 - geometry.center) / geometry.polarRadius};
}

NodeFields FieldsAt(const Scene& scene, int column, int line) {
    DiskPoint p = DiskCoordinates(scene.geometry, column, line);
    double r2 = p.u * p.u + p.v * p.v;
    if (r2 > 0.999) {  // nodes beyond the limb take the values at the limb
        const double shrink = std::sqrt(0.999 / r2);
        p.u *= shrink;
        p.v *= shrink;
        r2 = 0.999;
    }
    const double x = p.u, y = -p.v, z = std::sqrt(1.0 - r2);
    // A little domain warping makes the clouds swirl instead of looking like blobs.
    const double wx = FractalNoise(x, y, z, 2.0, 2, scene.seed + 101u) - 0.5;
    const double wy = FractalNoise(x, y, z, 2.0, 2, scene.seed + 202u) - 0.5;
    return NodeFields{
        static_cast<float>(FractalNoise(x, y, z, 1.7, 5, scene.seed + 303u)),
        static_cast<float>(FractalNoise(x + 0.6 * wx, y + 0.35 * wy, z, 3.0, scene.cloudOctaves,
                                        scene.seed + 404u)),
        static_cast<float>(FractalNoise(x, y, z, 2.5, 3, scene.seed + 505u)),
    };
}

double Gaussian(double x, double center, double width) {
    const double d = (x - center) / width;
    return std::exp(-d * d);
}

// Count of one disk pixel from the interpolated fields, the fine texture (-0.5..0.5), the
// sine of latitude and the cosine of the viewing angle.
int DiskCount(SampleKind kind, const NodeFields& f, double texture, double sinLatitude,
              double cosView) {
    const double lat2 = sinLatitude * sinLatitude;
    const double absLat = std::fabs(sinLatitude);
    const double relief = f.land - kLandLevel;
    const double land = SmoothStep(kLandLevel, kLandLevel + 0.015, f.land);
    // More cloud along the equator and the mid-latitude storm tracks, less in the subtropics.
    const double band = 0.10 * Gaussian(sinLatitude, 0.05, 0.12) -
                        0.08 * Gaussian(absLat, 0.38, 0.12) + 0.09 * Gaussian(absLat, 0.72, 0.15);
    const double cover =
        SmoothStep(kCloudLow - band, kCloudHigh - band, f.cloud + kCloudEdgeTexture * texture);
    const double top = f.top + kCloudTexture * texture;
    const double limb = 1.0 - cosView;
    if (kind == SampleKind::kVisible) {
        const double ice = SmoothStep(0.8, 0.95, absLat);
        const double ground = 0.12 + 1.2 * relief + kGroundTexture * texture;
        const double sea = 0.05 + 0.5 * kSeaTexture * texture;
        const double surface = Lerp(Lerp(sea, ground, land), 0.45, ice);
        const double cloud = 0.4 + 0.5 * top;
        const double albedo = Lerp(surface, cloud, cover) * std::pow(cosView, 0.4);
        return static_cast<int>(albedo * 1023.0);
    }
    const double sea = 301.0 - 36.0 * lat2 + 60.0 * kSeaTexture * texture;
    const double ground = sea + 8.0 + 60.0 * relief + 40.0 * kGroundTexture * texture;
    const double cloudTop = 205.0 + 75.0 * top - 15.0 * cover;
    const double kelvin =
        Lerp(Lerp(sea, ground, land), cloudTop, cover) - 20.0 * limb * std::sqrt(limb);
    return static_cast<int>((330.06 - kelvin) / 150.06 * 1023.0);
}

void ComputeGridRow(const Scene& scene, int gridRow, std::vector<NodeFields>& row) {
    const int nodes = scene.geometry.size / kGridStep + 2;
    row.resize(static_cast<std::size_t>(nodes));
    for (int i = 0; i < nodes; ++i) {
        row[static_cast<std::size_t>(i)] = FieldsAt(scene, i * kGridStep, gridRow * kGridStep);
    }
}

std::uint64_t NextNoise(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

}  // namespace

Scene MakeScene(SampleKind kind, int size, std::uint64_t seed) {
    const DiskGeometry geometry = MakeGeometry(size);
    int octaves = 4;
    for (double r = geometry.radius; r >= 2.0 * kInfraredDiskRadius && octaves < 7; r /= 2.0) {
        ++octaves;
    }
    const std::uint32_t seed32 =
        Hash(static_cast<std::uint32_t>(seed) ^ Hash(static_cast<std::uint32_t>(seed >> 32)));
    int side = kMinTextureSide;
    while (side < kMaxTextureSide && side < geometry.size) side *= 2;
    return Scene{kind, geometry, seed32, octaves, side, MakeTexture(side, seed32 + 606u)};
}

BandGenerator StartBand(const Scene& scene, int segment) {
    std::uint64_t state =
        0x9E3779B97F4A7C15ull * (static_cast<std::uint64_t>(segment) + 1) ^ scene.seed;
    state = state == 0 ? 1 : state;
    for (int i = 0; i < 4; ++i) NextNoise(state);
    BandGenerator band;
    band.scene = &scene;
    band.nextLine = (segment - 1) * BandLines(scene.geometry.size);
    band.noise = state;
    return band;
}

void NextLine(BandGenerator& band, unsigned char* out) {
    const Scene& scene = *band.scene;
    const DiskGeometry& g = scene.geometry;
    const int line = band.nextLine++;
    const int spaceCount =
        scene.kind == SampleKind::kVisible ? kVisibleSpaceCount : kInfraredSpaceCount;
    const int gridRow = line / kGridStep;
    if (gridRow != band.gridRow) {
        if (band.gridRow >= 0 && gridRow == band.gridRow + 1) {
            std::swap(band.rowAbove, band.rowBelow);
        } else {
            ComputeGridRow(scene, gridRow, band.rowAbove);
        }
        ComputeGridRow(scene, gridRow + 1, band.rowBelow);
        band.gridRow = gridRow;
    }
    const double ty = (line - gridRow * kGridStep) / static_cast<double>(kGridStep);
    std::uint64_t bits = 0;
    int bitsLeft = 0;
    for (int column = 0; column < g.size; ++column) {
        const DiskPoint p = DiskCoordinates(g, column, line);
        const double r2 = p.u * p.u + p.v * p.v;
        int count = spaceCount;
        if (r2 < 1.0) {
            const auto node = static_cast<std::size_t>(column / kGridStep);
            const double tx = (column % kGridStep) / static_cast<double>(kGridStep);
            const NodeFields& a = band.rowAbove[node];
            const NodeFields& b = band.rowAbove[node + 1];
            const NodeFields& c = band.rowBelow[node];
            const NodeFields& d = band.rowBelow[node + 1];
            auto mix = [&](float NodeFields::*field) {
                return Lerp(Lerp(a.*field, b.*field, tx), Lerp(c.*field, d.*field, tx), ty);
            };
            const NodeFields f{static_cast<float>(mix(&NodeFields::land)),
                               static_cast<float>(mix(&NodeFields::cloud)),
                               static_cast<float>(mix(&NodeFields::top))};
            if (bitsLeft < 3) {
                bits = NextNoise(band.noise);
                bitsLeft = 64;
            }
            const int noise = kSensorNoise[bits & 7u];
            bits >>= 3;
            bitsLeft -= 3;
            const double texture = TextureAt(scene, column, line);
            count = std::clamp(DiskCount(scene.kind, f, texture, -p.v, std::sqrt(1.0 - r2)) + noise,
                               0, kMaxCount);
        }
        out[2 * column] = static_cast<unsigned char>(count >> 8);
        out[2 * column + 1] = static_cast<unsigned char>(count & 0xFF);
    }
}

std::vector<unsigned char> BandPixels(const Scene& scene, int segment) {
    const auto lineBytes = static_cast<std::size_t>(scene.geometry.size) * 2;
    const int lines = BandLines(scene.geometry.size);
    std::vector<unsigned char> pixels(lineBytes * static_cast<std::size_t>(lines));
    BandGenerator band = StartBand(scene, segment);
    for (int i = 0; i < lines; ++i)
        NextLine(band, pixels.data() + lineBytes * static_cast<std::size_t>(i));
    return pixels;
}

}  // namespace velmarod_tools
