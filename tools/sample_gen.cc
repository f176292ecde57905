/*
 * Turns the sample options into a set of bzip2 segment files that together show one synthetic
 * full-disk image. WriteSampleSet builds a single Scene from the seed and hands it to WriteSegment
 * for each band that is not skipped; there the header records go into the Compressor first,
 * followed by the lines that a BandGenerator computes from top to bottom. The Compressor counts
 * raw bytes and starts a new bzip2 stream at each part boundary, so it must know the total before
 * the first byte. ParseSampleArgs fills the options and checks the time stamp, which
 * BuildSegmentHeader later relies on.
 */
#include "sample_gen.h"

#include <bzlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "big_endian.h"

namespace velmarod_tools {
namespace {

// ---------------------------------------------------------------------------------------------
// Geometry and time

constexpr int kInfraredSize = 2750;
constexpr int kVisibleSize = 11000;
constexpr int kMaxSize = 11000;  // a joined line must fit a 22000-byte buffer

// Column/line scaling factor of the 2750-pixel infrared image; other sizes scale with it.
constexpr double kInfraredScaling = 10216334.0;
// Earth's disk radius in infrared pixels: equatorial, and the polar/equatorial ratio.
constexpr double kInfraredDiskRadius = 1356.3;
constexpr double kPolarRatio = 0.99665;

constexpr double kScanSeconds = 1500.0;  // time from the first to the last line of the disk
constexpr int kTimeEntriesPerBand = 5;   // LINE:= entries per compensation/time record

struct ScanStart {
    int64_t mjdDays;  // Modified Julian Day of the scan start date
    int secondOfDay;
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, int month, int day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of its year.
    year -= month <= 2 ? 1 : 0;
    // Rounds towards minus infinity for negative years too, which keeps yearOfEra in 0..399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 31 for April (m =
    // 1), 61 for May (m = 2).
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // A 400-year era has 146097 days. For 1970-01-01 the era is 4 and dayOfEra is 135080, so
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

constexpr int64_t kMjdOfUnixEpoch = 40587;
// 40587 - 36204 = 4383 days lie between 1958 and 1970: twelve years with three leap days.
constexpr int64_t kMjdOf1958 = 36204;  // CDS day 0

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Parses a non-empty run of decimal digits.
bool ParseDigits(std::string_view text, int* value) {
    if (text.empty()) return false;
    int result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // There is no overflow check, so callers must keep the text short; ParseTimeStamp passes
        // at most four digits.
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// Validates a YYYYMMDDhhmm time stamp (years 1958..2099) and converts it.
bool ParseTimeStamp(std::string_view text, ScanStart* start) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // The length is tested first because the substr offsets below are only valid for a full
    // 12-character text.
    if (text.size() != 12 || !ParseDigits(text.substr(0, 4), &year) ||
        !ParseDigits(text.substr(4, 2), &month) || !ParseDigits(text.substr(6, 2), &day) ||
        !ParseDigits(text.substr(8, 2), &hour) || !ParseDigits(text.substr(10, 2), &minute)) {
        return false;
    }
    static constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
    // The month must be in range before it indexes kMonthDays. The year limits keep the day count
    // from 1958 between 0 and 51864, which fits the two bytes it gets in the segment header.
    if (year < 1958 || year > 2099 || month < 1 || month > 12 || hour > 23 || minute > 59) {
        return false;
    }
    const int monthDays =
        kMonthDays[static_cast<size_t>(month - 1)] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    if (day < 1 || day > monthDays) return false;
    start->mjdDays = DaysFromCivil(year, month, day) + kMjdOfUnixEpoch;
    start->secondOfDay = hour * 3600 + minute * 60;
    return true;
}

struct Geometry {
    int size;       // columns = lines of the full disk
    int bandLines;  // lines per segment
    // Lies on the border between the two middle pixels: 1375.0 for 2750 columns, where pixels 1374
    // and 1375 have their centres at 1374.5 and 1375.5.
    double center;  // pixel coordinate of the sub-satellite point
    double radius;  // equatorial disk radius in pixels
    double polarRadius;
};

// The size must be a multiple of kSegmentCount, or the division drops the last lines;
// ParseSampleArgs enforces this for --size. An 11000-pixel image has scale 4, so its radius is
// 5425.2 pixels and a band has 1100 lines.
Geometry MakeGeometry(int size) {
    const double scale = size / static_cast<double>(kInfraredSize);
    return Geometry{size, size / kSegmentCount, size / 2.0, kInfraredDiskRadius * scale,
                    kInfraredDiskRadius * scale * kPolarRatio};
}

// Observation time of full-disk line `line0` (0-based), as a Modified Julian Date.
double LineTimeMjd(const ScanStart& start, const Geometry& geometry, int line0) {
    const double seconds = start.secondOfDay + kScanSeconds * line0 / geometry.size;
    return static_cast<double>(start.mjdDays) + seconds / 86400.0;
}

// Full-disk lines (0-based) that the compensation and observation time records of a band list.
std::vector<int> TimeEntryLines(const Geometry& geometry, int segment) {
    const int first = (segment - 1) * geometry.bandLines;
    // Small test images can have fewer than five lines per band; the limit then keeps the entries
    // distinct.
    const int entries = std::min(kTimeEntriesPerBand, geometry.bandLines);
    std::vector<int> lines;
    for (int i = 0; i < entries; ++i) {
        // Spreads the entries evenly from the first line of the band: 275 lines give offsets 0,
        // 55, 110, 165 and 220.
        lines.push_back(first + i * geometry.bandLines / entries);
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Header records

const char* ChannelName(SampleKind kind) { return kind == SampleKind::kVisible ? "VIS" : "IR1"; }

// The result is cut at 255 characters. snprintf returns the length it would have needed, or a
// negative value on error, so the count is clamped before it is used; an error yields an empty
// string.
std::string Format(const char* format, auto... args) {
    std::array<char, 256> text{};
    const int n = std::snprintf(text.data(), text.size(), format, args...);
    return std::string(text.data(), static_cast<size_t>(std::clamp(n, 0, 255)));
}

std::string BigEndianBytes(size_t n, uint64_t value) {
    std::string bytes(n, '\0');
    PutBigEndian(reinterpret_cast<uint8_t*>(bytes.data()), n, value);
    return bytes;
}

// The two-byte big-endian length includes the type byte and itself, so a 7-byte body is stored
// with length 10. The body may not exceed 65532 bytes, or the length would wrap.
void AppendRecord(std::vector<uint8_t>* header, uint8_t type, std::string_view body) {
    const size_t length = body.size() + 3;
    header->push_back(type);
    header->push_back(static_cast<uint8_t>(length >> 8));
    header->push_back(static_cast<uint8_t>(length & 0xFFu));
    header->insert(header->end(), body.begin(), body.end());
}

std::string CalibrationTable(SampleKind kind) {
    std::string text = "$HALFTONE:=10\r";
    if (kind == SampleKind::kVisible) {
        text += "_NAME:=VISIBLE\r_UNIT:=ALBEDO(%)\r";
        for (int count = 0; count < 1024; ++count) {
            text += Format("%d:=%.2f\r", count, 100.0 * count / 1023.0);
        }
    } else {
        text += "_NAME:=INFRARED\r_UNIT:=KELVIN\r";
        for (int count = 0; count < 1024; ++count) {
            // Counts run against temperature: 0 is 330.06 K and 1023 is 180.00 K. DiskCount
            // inverts this same line, so the constants in both places must change together.
            text += Format("%d:=%.2f\r", count, 330.06 - 150.06 * count / 1023.0);
        }
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Synthetic scene: smooth fields on the sphere (value noise), sampled on a coarse pixel grid
// and interpolated per pixel, plus per-pixel limb effects and sensor noise.

constexpr int kGridStep = 8;  // pixels between the coarse grid nodes

// Mixes the bits so that neighbouring inputs give unrelated outputs. The unsigned multiplications
// wrap by design.
uint32_t Hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Pseudo-random value in [0, 1) at an integer lattice point.
double LatticeValue(int32_t x, int32_t y, int32_t z, uint32_t seed) {
    // Coordinates may be negative; the conversion to unsigned wraps in a defined way. Hashing
    // after each axis makes the order of the coordinates matter, so (1, 2, 3) and (2, 1, 3)
    // differ.
    uint32_t h = Hash(seed ^ static_cast<uint32_t>(x) * 0x8da6b343u);
    h = Hash(h ^ static_cast<uint32_t>(y) * 0xd8163841u);
    h = Hash(h ^ static_cast<uint32_t>(z) * 0xcb1ab31fu);
    // Keeps the upper 24 bits and divides by 2^24, so the largest result is just below 1.
    return (h >> 8) * (1.0 / 16777216.0);
}

double Smooth(double t) { return t * t * (3.0 - 2.0 * t); }

double Lerp(double a, double b, double t) { return a + (b - a) * t; }

// Blends the values at the eight corners of the lattice cell around the point, along x, then y,
// then z.
double ValueNoise(double x, double y, double z, uint32_t seed) {
    // floor, unlike a plain conversion to int, also works below zero: -0.3 lies in cell -1 at
    // fraction 0.7, which keeps the fractions in [0, 1).
    const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const auto ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy),
               iz = static_cast<int32_t>(fz);
    const double tx = Smooth(x - fx), ty = Smooth(y - fy), tz = Smooth(z - fz);
    double plane[2];
    for (int dz = 0; dz < 2; ++dz) {
        const double a =
            Lerp(LatticeValue(ix, iy, iz + dz, seed), LatticeValue(ix + 1, iy, iz + dz, seed), tx);
        const double b = Lerp(LatticeValue(ix, iy + 1, iz + dz, seed),
                              LatticeValue(ix + 1, iy + 1, iz + dz, seed), tx);
        plane[dz] = Lerp(a, b, ty);
    }
    return Lerp(plane[0], plane[1], tz);
}

// Sum of `octaves` noise layers, each of double frequency and half amplitude, scaled to [0, 1).
double FractalNoise(double x, double y, double z, double frequency, int octaves, uint32_t seed) {
    double sum = 0.0, amplitude = 1.0, total = 0.0;
    for (int i = 0; i < octaves; ++i) {
        // Each layer has its own seed, so the layers do not repeat one pattern at different
        // scales.
        sum += amplitude * ValueNoise(x * frequency, y * frequency, z * frequency,
                                      seed + static_cast<uint32_t>(i) * 1013u);
        total += amplitude;
        amplitude *= 0.5;
        frequency *= 2.0;
    }
    // Dividing by the sum of the amplitudes (1.9375 for five octaves) keeps the range independent
    // of the number of octaves.
    return sum / total;
}

// The smooth fields at one grid node.
struct Fields {
    float land;   // continents where above kLandLevel
    float cloud;  // cloud amount before the latitude bands
    float top;    // cloud top height / brightness
};

// Fine texture in pixel units (cloud edges, cumulus, terrain), tiled over the image. Its side
// is a power of two, the smallest from 128 to 1024 that covers the image.
constexpr int kMinTextureSide = 128;
constexpr int kMaxTextureSide = 1024;
// Each period must divide the texture side, the smallest being 128, or the tile edges would not
// match. Weights belong to periods by index.
constexpr std::array<int, 7> kTexturePeriods = {128, 64, 32, 16, 8, 4, 2};
constexpr std::array<double, 7> kTextureWeights = {1.0, 0.6, 0.35, 0.25, 0.3, 0.5, 0.7};

// Built once per sample set and only read while lines are generated, so adjoining bands sample the
// same fields and meet without a seam.
struct Scene {
    SampleKind kind;
    Geometry geometry;
    uint32_t seed;
    int cloudOctaves;  // finer images get finer clouds
    int textureSide;
    std::vector<uint8_t> texture;  // textureSide x textureSide values, 128 = neutral
};

// Tileable 2-D value noise: lattice values repeat every `period` pixels along both axes.
double TileNoise(int x, int y, int side, int period, uint32_t seed) {
    const int cells = side / period;
    const int ix = x / period, iy = y / period;
    const double tx = Smooth((x % period) / static_cast<double>(period));
    const double ty = Smooth((y % period) / static_cast<double>(period));
    // Wrapping the cell index makes the last cell blend back into the first, which gives the
    // seamless tile. The period serves as the third coordinate, so each layer gets its own lattice
    // values.
    auto at = [&](int cx, int cy) { return LatticeValue(cx % cells, cy % cells, period, seed); };
    return Lerp(Lerp(at(ix, iy), at(ix + 1, iy), tx), Lerp(at(ix, iy + 1), at(ix + 1, iy + 1), tx),
                ty);
}

std::vector<uint8_t> MakeTexture(int side, uint32_t seed) {
    double total = 0.0;
    for (double w : kTextureWeights) total += w;
    std::vector<uint8_t> texture(static_cast<size_t>(side) * static_cast<size_t>(side));
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            double sum = 0.0;
            for (size_t i = 0; i < kTexturePeriods.size(); ++i) {
                sum += kTextureWeights[i] * TileNoise(x, y, side, kTexturePeriods[i], seed);
            }
            // Stretch the sum, which clusters around 0.5, to use most of the byte.
            const double value = 128.0 + 2.2 * 255.0 * (sum / total - 0.5);
            // The weighted mean only keeps its contrast between about 0.27 and 0.73; values
            // outside that saturate at 0 or 255.
            texture[static_cast<size_t>(y * side + x)] =
                static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
        }
    }
    return texture;
}

// Texture value (-0.5..0.5) at a pixel: two lookups at different scales, so that the tile
// does not show as a repeating pattern.
double TextureAt(const Scene& scene, int column, int line) {
    // Works as a modulo only because the side is a power of two.
    const int mask = scene.textureSide - 1;
    auto at = [&](int x, int y) {
        return scene.texture[static_cast<size_t>((y & mask) * scene.textureSide + (x & mask))];
    };
    // The second lookup runs at three quarters of the scale with an offset. The two bytes add up
    // to 0..510, which the next line maps to -0.5..0.5.
    const int sum = at(column, line) + at(column * 3 / 4 + 389, line * 3 / 4 + 701);
    return sum / 510.0 - 0.5;
}

Scene MakeScene(const SampleOptions& options) {
    const Geometry geometry = MakeGeometry(ImageSize(options));
    int octaves = 4;
    // Adds one octave for each doubling of the disk radius over the infrared one: 2750 pixels keep
    // 4, 11000 pixels get 6.
    for (double r = geometry.radius; r >= 2.0 * kInfraredDiskRadius && octaves < 7; r /= 2.0) {
        ++octaves;
    }
    const uint64_t seed64 = options.seed;
    // Folds the upper half of the 64-bit seed into the lower one, so that seeds which differ only
    // in high bits also give different scenes.
    const uint32_t seed =
        Hash(static_cast<uint32_t>(seed64) ^ Hash(static_cast<uint32_t>(seed64 >> 32)));
    // Doubling stops at the image size or at 1024: a 40-pixel image uses 128, a 2750-pixel one
    // uses 1024.
    int side = kMinTextureSide;
    while (side < kMaxTextureSide && side < geometry.size) side *= 2;
    return Scene{options.kind, geometry, seed, octaves, side, MakeTexture(side, seed + 606u)};
}

// Position of pixel (column, line) on the disk, in disk radii (u east, v south).
void DiskCoordinates(const Geometry& geometry, double column, double line, double* u, double* v) {
    *u = (column + 0.5 - geometry.center) / geometry.radius;
    *v = (line + 0.5 - geometry.center) / geometry.polarRadius;
}

Fields NodeFields(const Scene& scene, int column, int line) {
    double u = 0.0, v = 0.0;
    DiskCoordinates(scene.geometry, column, line, &u, &v);
    double r2 = u * u + v * v;
    // Such nodes are still needed, since disk pixels near the limb interpolate between them.
    // Without the shrink, 1 - r2 below would turn negative and its square root would not be a
    // number.
    if (r2 > 0.999) {  // nodes beyond the limb take the values at the limb
        const double shrink = std::sqrt(0.999 / r2);
        u *= shrink;
        v *= shrink;
        r2 = 0.999;
    }
    // Turns the flat disk position into a point on the unit sphere: x east, y north (v grows
    // southwards, hence the sign) and z towards the viewer.
    const double x = u, y = -v, z = std::sqrt(1.0 - r2);
    // A little domain warping makes the clouds swirl instead of looking like blobs.
    const double wx = FractalNoise(x, y, z, 2.0, 2, scene.seed + 101u) - 0.5;
    // Subtracting 0.5 centres the warp, so clouds are shifted both ways rather than drifting to
    // one side.
    const double wy = FractalNoise(x, y, z, 2.0, 2, scene.seed + 202u) - 0.5;
    // The values must follow the member order land, cloud, top. The separate seed offsets keep the
    // three fields unrelated.
    return Fields{
        static_cast<float>(FractalNoise(x, y, z, 1.7, 5, scene.seed + 303u)),
        static_cast<float>(FractalNoise(x + 0.6 * wx, y + 0.35 * wy, z, 3.0, scene.cloudOctaves,
                                        scene.seed + 404u)),
        static_cast<float>(FractalNoise(x, y, z, 2.5, 3, scene.seed + 505u)),
    };
}

// Rises from 0 at edge0 to 1 at edge1 and stays flat outside; the edges must differ, since their
// distance is the divisor.
double SmoothStep(double edge0, double edge1, double x) {
    return Smooth(std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0));
}

// Peaks at 1 and falls to 1/e, about 0.37, one width from the centre; the width is therefore not a
// standard deviation.
double Gaussian(double x, double center, double width) {
    const double d = (x - center) / width;
    return std::exp(-d * d);
}

constexpr double kLandLevel = 0.53;
constexpr double kCloudLow = 0.47;  // cloud field values where cover begins and is complete
constexpr double kCloudHigh = 0.64;
constexpr double kCloudEdgeTexture = 0.10;  // how ragged the cloud edges are
constexpr double kCloudTexture = 1.0;       // texture inside clouds
constexpr double kGroundTexture = 0.3;      // texture of land
constexpr double kSeaTexture = 0.1;         // texture of the sea (haze, thin cloud)
constexpr int kInfraredSpaceCount = 1023;   // colder than the coldest calibrated temperature
constexpr int kVisibleSpaceCount = 0;

// Sensor noise in counts, picked by 3 random bits.
constexpr std::array<int, 8> kSensorNoise = {-2, -1, -1, 0, 0, 1, 1, 2};

// Count of one disk pixel from the interpolated fields, the fine texture (-0.5..0.5), the
// sine of latitude and the cosine of the viewing angle.
int DiskCount(SampleKind kind, const Fields& f, double texture, double sinLatitude,
              double cosView) {
    const double lat2 = sinLatitude * sinLatitude;
    const double absLat = std::fabs(sinLatitude);
    // Negative over the sea, which does no harm to the sea values because the land weight is 0
    // there.
    const double relief = f.land - kLandLevel;
    const double land = SmoothStep(kLandLevel, kLandLevel + 0.015, f.land);
    // More cloud along the equator and the mid-latitude storm tracks, less in the subtropics.
    const double band = 0.10 * Gaussian(sinLatitude, 0.05, 0.12) -
                        0.08 * Gaussian(absLat, 0.38, 0.12) + 0.09 * Gaussian(absLat, 0.72, 0.15);
    // A positive band lowers both thresholds, so weaker cloud values already count as cover: with
    // 0.10, cover begins at 0.37 instead of 0.47. The texture shifts the field by up to 0.05
    // either way and frays the edges.
    const double cover =
        SmoothStep(kCloudLow - band, kCloudHigh - band, f.cloud + kCloudEdgeTexture * texture);
    const double top = f.top + kCloudTexture * texture;
    // 0 at the centre of the disk, approaching 1 at its edge.
    const double limb = 1.0 - cosView;
    if (kind == SampleKind::kVisible) {
        const double ice = SmoothStep(0.8, 0.95, absLat);
        const double ground = 0.12 + 1.2 * relief + kGroundTexture * texture;
        const double sea = 0.05 + 0.5 * kSeaTexture * texture;
        // Land replaces sea first, then polar ice pulls either of them towards a fixed albedo of
        // 0.45.
        const double surface = Lerp(Lerp(sea, ground, land), 0.45, ice);
        const double cloud = 0.4 + 0.5 * top;
        // The power of the viewing cosine leaves the centre of the disk unchanged and darkens it
        // towards the limb.
        const double albedo = Lerp(surface, cloud, cover) * std::pow(cosView, 0.4);
        // The albedo can leave 0..1, for instance with bright cloud texture; ComputeLine clamps
        // the count after adding the noise.
        return static_cast<int>(albedo * 1023.0);
    }
    // Without texture the sea goes from 301 K at the equator to 265 K at the poles.
    const double sea = 301.0 - 36.0 * lat2 + 60.0 * kSeaTexture * texture;
    const double ground = sea + 8.0 + 60.0 * relief + 40.0 * kGroundTexture * texture;
    // A higher `top` gives a warmer cloud here, while full cover cools it by 15 K: top 0.5 with
    // cover 1 gives 227.5 K.
    const double cloudTop = 205.0 + 75.0 * top - 15.0 * cover;
    const double kelvin =
        Lerp(Lerp(sea, ground, land), cloudTop, cover) - 20.0 * limb * std::sqrt(limb);
    // Inverse of the infrared calibration table: 301 K gives 29.06 / 150.06 * 1023, which is cut
    // to 198. Colder means a higher count.
    return static_cast<int>((330.06 - kelvin) / 150.06 * 1023.0);
}

// Generates the lines of one band in order, keeping two rows of grid nodes.
struct BandGenerator {
    // Not owned; the scene must outlive the generator.
    const Scene* scene;
    std::vector<Fields> rowAbove, rowBelow;  // grid rows at or above / below the current line
    // -1 means that no row has been computed yet.
    int gridRow = -1;                        // index of rowAbove
    // Must never be 0, because xorshift cannot leave that state.
    uint64_t noise;                          // xorshift state of the sensor noise
};

void ComputeGridRow(const Scene& scene, int gridRow, std::vector<Fields>* row) {
    // One node for the cell that the division cuts off and one to close the last cell. For 2750
    // columns that is 345 nodes, and the last pixel (2749) reads nodes 343 and 344.
    const int nodes = scene.geometry.size / kGridStep + 2;
    row->resize(static_cast<size_t>(nodes));
    for (int i = 0; i < nodes; ++i) {
        (*row)[static_cast<size_t>(i)] = NodeFields(scene, i * kGridStep, gridRow * kGridStep);
    }
}

uint64_t NextNoise(uint64_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

BandGenerator MakeBandGenerator(const Scene& scene, int segment) {
    // Depends only on the seed and the segment number, so a segment gets the same noise whether or
    // not others are skipped.
    uint64_t state = 0x9E3779B97F4A7C15ull * (static_cast<uint64_t>(segment) + 1) ^ scene.seed;
    state = state == 0 ? 1 : state;
    // The first few results still resemble the start value, so they are thrown away.
    for (int i = 0; i < 4; ++i) NextNoise(&state);
    return BandGenerator{&scene, {}, {}, -1, state};
}

// Writes one line of 2 * size bytes to `out`. Grid rows are recomputed only when the line enters a
// new row, so calling it with rising line numbers is what makes it cheap.
void ComputeLine(BandGenerator* gen, int line0, uint8_t* out) {
    const Scene& scene = *gen->scene;
    const Geometry& g = scene.geometry;
    const int spaceCount =
        scene.kind == SampleKind::kVisible ? kVisibleSpaceCount : kInfraredSpaceCount;
    const int gridRow = line0 / kGridStep;
    if (gridRow != gen->gridRow) {
        // One row further down, the old lower row becomes the upper one and only the new lower row
        // is computed. A first call or a jump computes both.
        if (gen->gridRow >= 0 && gridRow == gen->gridRow + 1) {
            std::swap(gen->rowAbove, gen->rowBelow);
        } else {
            ComputeGridRow(scene, gridRow, &gen->rowAbove);
        }
        ComputeGridRow(scene, gridRow + 1, &gen->rowBelow);
        gen->gridRow = gridRow;
    }
    const double ty = (line0 - gridRow * kGridStep) / static_cast<double>(kGridStep);
    double u = 0.0, v = 0.0;
    uint64_t bits = 0;
    int bitsLeft = 0;
    for (int column = 0; column < g.size; ++column) {
        DiskCoordinates(g, column, line0, &u, &v);
        const double r2 = u * u + v * v;
        int count = spaceCount;
        // The strict limit keeps the viewing cosine below above 0. Space pixels keep their fixed
        // count and draw no noise bits.
        if (r2 < 1.0) {
            const auto node = static_cast<size_t>(column / kGridStep);
            const double tx = (column % kGridStep) / static_cast<double>(kGridStep);
            const Fields& a = gen->rowAbove[node];
            const Fields& b = gen->rowAbove[node + 1];
            const Fields& c = gen->rowBelow[node];
            const Fields& d = gen->rowBelow[node + 1];
            auto mix = [&](float Fields::*field) {
                return Lerp(Lerp(a.*field, b.*field, tx), Lerp(c.*field, d.*field, tx), ty);
            };
            const Fields f{static_cast<float>(mix(&Fields::land)),
                           static_cast<float>(mix(&Fields::cloud)),
                           static_cast<float>(mix(&Fields::top))};
            // One 64-bit draw serves 21 pixels at 3 bits each; the bit left over is dropped.
            if (bitsLeft < 3) {
                bits = NextNoise(&gen->noise);
                bitsLeft = 64;
            }
            const int noise = kSensorNoise[bits & 7u];
            bits >>= 3;
            bitsLeft -= 3;
            const double texture = TextureAt(scene, column, line0);
            // -v is the sine of the latitude, as v points south. Clamping after the noise is added
            // keeps the result within 10 bits.
            count = std::clamp(DiskCount(scene.kind, f, texture, -v, std::sqrt(1.0 - r2)) + noise,
                               0, 1023);
        }
        // Pixels are stored as 16-bit values, high byte first.
        out[2 * column] = static_cast<uint8_t>(count >> 8);
        out[2 * column + 1] = static_cast<uint8_t>(count & 0xFF);
    }
}

// ---------------------------------------------------------------------------------------------
// Streaming bzip2 output, split into a given number of streams

struct FileCloser {
    // The result of fclose is lost here, so WriteSegment closes the file itself on success and
    // leaves this for its early returns.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// State of one output file made of several bzip2 streams in a row. `file`, `total` and `parts`
// must be set before the first Compress call, because the part boundaries follow from them.
struct Compressor {
    // Borrowed; WriteSegment owns and closes it.
    std::FILE* file = nullptr;
    bz_stream stream{};
    bool active = false;  // stream initialised and not yet ended
    uint64_t total = 0;   // decompressed bytes of the whole file
    int parts = 1;
    int part = 0;  // index of the stream being written
    // Raw bytes taken so far, compared with PartEnd to find the boundaries.
    uint64_t written = 0;
    uint64_t compressed = 0;
    std::array<char, 1 << 16> out{};

    Compressor() = default;
    // Copying is disabled because two copies would both end the same bzip2 stream.
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() {
        // Frees the library's memory when an error leaves a stream open.
        if (active) BZ2_bzCompressEnd(&stream);
    }
};

// End of the current part in raw bytes. Multiplying before dividing spreads the remainder and
// makes the last part end exactly at the total: 10 bytes in 4 parts end at 2, 5, 7 and 10.
uint64_t PartEnd(const Compressor& c) {
    return c.total * static_cast<uint64_t>(c.part + 1) / static_cast<uint64_t>(c.parts);
}

bool StartStream(Compressor* c) {
    // Clearing the structure also sets the allocator pointers to null, which selects the library's
    // default allocator.
    c->stream = bz_stream{};
    // Block size 9 (900 kB), no log output, default work factor.
    if (BZ2_bzCompressInit(&c->stream, 9, 0, 0) != BZ_OK) return false;
    c->active = true;
    return true;
}

// Runs the compressor with `action` until it has taken all input (BZ_RUN) or ended the
// stream (BZ_FINISH), writing what it produces.
bool Pump(Compressor* c, int action) {
    for (;;) {
        c->stream.next_out = c->out.data();
        c->stream.avail_out = static_cast<unsigned>(c->out.size());
        const int status = BZ2_bzCompress(&c->stream, action);
        const size_t produced = c->out.size() - c->stream.avail_out;
        // Writes the block as a single item, so anything but 1 is a failure; with nothing produced
        // the call is skipped, as it would return 0.
        if (produced > 0 && std::fwrite(c->out.data(), produced, 1, c->file) != 1) return false;
        c->compressed += produced;
        if (action == BZ_RUN) {
            if (status != BZ_RUN_OK) return false;
            // The library may still hold data it has taken in; that comes out in later calls, at
            // the latest with BZ_FINISH.
            if (c->stream.avail_in == 0) return true;
        } else {
            if (status == BZ_STREAM_END) return true;
            if (status != BZ_FINISH_OK) return false;
        }
    }
}

bool EndStream(Compressor* c) {
    // On failure `active` stays true, and the destructor then releases the stream.
    if (!Pump(c, BZ_FINISH)) return false;
    BZ2_bzCompressEnd(&c->stream);
    c->active = false;
    return true;
}

// Feeds raw bytes to the current stream and switches streams at part boundaries, which may fall
// anywhere, even inside the header or a line. All calls together must deliver exactly `total`
// bytes.
bool Compress(Compressor* c, const uint8_t* data, size_t n) {
    while (n > 0) {
        // Never takes more than the current part still needs, so no input crosses a boundary.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, PartEnd(*c) - c->written));
        // libbzip2 declares its input pointer as non-const but only reads through it.
        c->stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
        c->stream.avail_in = static_cast<unsigned>(take);
        if (!Pump(c, BZ_RUN)) return false;
        data += take;
        n -= take;
        c->written += take;
        // A part boundary reached: end this stream and begin the next (empty parts included).
        while (c->written == PartEnd(*c) && c->part + 1 < c->parts) {
            // `part` moves on only once the new stream is open, and PartEnd then gives the next
            // boundary. The last part is not ended here; WriteSegment does that after the final
            // line.
            if (!EndStream(c) || !StartStream(c)) return false;
            ++c->part;
        }
    }
    return true;
}

bool WriteSegment(const SampleOptions& options, const Scene& scene, int segment,
                  const std::string& path, SampleSummary* summary, std::string* error) {
    const Geometry& g = scene.geometry;
    const std::vector<uint8_t> header = BuildSegmentHeader(options, segment);
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const size_t lineBytes = static_cast<size_t>(g.size) * 2;
    Compressor c;
    c.file = file.get();
    // Must match what is fed below, header plus two bytes per pixel, or the last part would not
    // end where the data does.
    c.total = header.size() + lineBytes * static_cast<size_t>(g.bandLines);
    c.parts = options.streams;
    const std::string failed = "cannot write " + path;
    if (!StartStream(&c) || !Compress(&c, header.data(), header.size())) {
        *error = failed;
        return false;
    }
    BandGenerator gen = MakeBandGenerator(scene, segment);
    std::vector<uint8_t> line(lineBytes);
    const int first = (segment - 1) * g.bandLines;
    // Top to bottom, so that ComputeLine can reuse its grid rows.
    for (int line0 = first; line0 < first + g.bandLines; ++line0) {
        ComputeLine(&gen, line0, line.data());
        if (!Compress(&c, line.data(), line.size())) {
            *error = failed;
            return false;
        }
    }
    // Buffered data may fail to reach the disk as late as the flush or the close, so both count as
    // write errors. release() hands the file over, which stops FilePtr from closing it a second
    // time.
    if (!EndStream(&c) || std::fflush(file.get()) != 0 || std::ferror(file.get()) != 0 ||
        std::fclose(file.release()) != 0) {
        *error = failed;
        return false;
    }
    // The totals grow only after the file has been closed without error.
    summary->segmentsWritten += 1;
    summary->rawBytes += c.total;
    summary->compressedBytes += c.compressed;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Command line

bool ParseInt(std::string_view text, int64_t low, int64_t high, int64_t* value) {
    int64_t result = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    // from_chars reports empty text and overflow through `ec`, while the end pointer catches
    // trailing characters such as the x in 2x.
    if (ec != std::errc() || end != text.data() + text.size() || result < low || result > high) {
        return false;
    }
    *value = result;
    return true;
}

bool ParseSkipList(std::string_view list, std::array<bool, kSegmentCount>* skip) {
    for (;;) {
        const size_t comma = list.find(',');
        int64_t number = 0;
        // Without a comma the position is npos and substr yields the whole rest. A trailing or
        // doubled comma leaves an empty piece, which ParseInt refuses.
        if (!ParseInt(list.substr(0, comma), 1, kSegmentCount, &number)) return false;
        (*skip)[static_cast<size_t>(number - 1)] = true;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

bool ParseSampleArgs(int argc, const char* const* argv, SampleOptions* options,
                     std::string* error) {
    // Options are collected in a local copy and assigned only at the end, so a failure leaves the
    // caller's options untouched.
    SampleOptions parsed;
    if (argc < 3) {
        *error = "missing arguments";
        return false;
    }
    const std::string_view kind = argv[1];
    if (kind == "ir") {
        parsed.kind = SampleKind::kInfrared;
    } else if (kind == "vis") {
        parsed.kind = SampleKind::kVisible;
    } else {
        *error = "unknown kind '" + std::string(kind) + "' (ir or vis)";
        return false;
    }
    parsed.outputDir = argv[2];
    if (parsed.outputDir.empty()) {
        *error = "empty output directory";
        return false;
    }
    // Each option takes exactly one value, so the arguments are walked in pairs.
    for (int i = 3; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            *error = "missing value after " + std::string(option);
            return false;
        }
        const std::string_view value = argv[i + 1];
        int64_t number = 0;
        bool ok = true;
        if (option == "--time") {
            // Parsed only to validate the text; the options keep the original string, which also
            // goes into the file names.
            ScanStart start{};
            ok = ParseTimeStamp(value, &start);
            parsed.timeStamp = value;
        } else if (option == "--skip") {
            ok = ParseSkipList(value, &parsed.skip);
        } else if (option == "--streams") {
            ok = ParseInt(value, 1, 1000, &number);
            parsed.streams = static_cast<int>(number);
        } else if (option == "--seed") {
            uint64_t seed = 0;
            // Parsed separately because ParseInt stops at the signed 64-bit range. For an unsigned
            // target from_chars takes no minus sign, so -1 fails.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
            ok = ec == std::errc() && end == value.data() + value.size();
            parsed.seed = seed;
        } else if (option == "--size") {
            // The lower limit gives each segment at least one line; 45 is in range but leaves a
            // remainder of 5 and is refused.
            ok = ParseInt(value, kSegmentCount, kMaxSize, &number) && number % kSegmentCount == 0;
            parsed.size = static_cast<int>(number);
        } else {
            *error = "unknown option " + std::string(option);
            return false;
        }
        if (!ok) {
            *error = "bad value '" + std::string(value) + "' for " + std::string(option);
            return false;
        }
    }
    *options = parsed;
    return true;
}

int ImageSize(const SampleOptions& options) {
    // A size of 0 stands for the default size of the kind.
    if (options.size > 0) return options.size;
    return options.kind == SampleKind::kVisible ? kVisibleSize : kInfraredSize;
}

std::string SegmentPrefix(const SampleOptions& options) {
    return "IMG_FD01" + std::string(ChannelName(options.kind)) + "_" + options.timeStamp + "_";
}

std::string SegmentFileName(const SampleOptions& options, int segment) {
    // The literal zero makes the number three digits wide: segment 1 gives 001 and segment 10
    // gives 010.
    return SegmentPrefix(options) + Format("0%02d.bz2", segment);
}

std::vector<uint8_t> BuildSegmentHeader(const SampleOptions& options, int segment) {
    const Geometry g = MakeGeometry(ImageSize(options));
    ScanStart start{};
    // The result is not checked, so the caller must supply a time stamp that ParseTimeStamp
    // accepts.
    ParseTimeStamp(options.timeStamp, &start);
    // The first record stores the image data length in bits, columns * bandLines * 16: 2750 * 275
    // * 16 = 12,100,000 for an infrared segment.
    const auto columns = static_cast<uint64_t>(g.size);
    const auto bandLines = static_cast<uint64_t>(g.bandLines);
    const int firstLine = (segment - 1) * g.bandLines;  // 0-based

    std::vector<uint8_t> header;
    AppendRecord(
        &header, 0,
        std::string(1, '\0') + BigEndianBytes(4, 0) + BigEndianBytes(8, columns * bandLines * 16));
    AppendRecord(&header, 1,
                 std::string(1, 16) + BigEndianBytes(2, columns) + BigEndianBytes(2, bandLines) +
                     std::string(1, '\0'));

    std::string projection = "GEOS(140.00)";
    // The projection name fills a fixed 32-byte field, padded with spaces.
    projection.resize(32, ' ');
    const auto scaling =
        static_cast<int32_t>(std::lround(kInfraredScaling * g.size / kInfraredSize));
    // Exact, since the size is a multiple of 10 and therefore even.
    const int32_t offset = g.size / 2;
    AppendRecord(&header, 2,
                 projection + BigEndianBytes(4, static_cast<uint32_t>(scaling)) +
                     BigEndianBytes(4, static_cast<uint32_t>(scaling)) +
                     BigEndianBytes(4, static_cast<uint32_t>(offset)) +
                     BigEndianBytes(4, static_cast<uint32_t>(offset)));
    AppendRecord(&header, 3, CalibrationTable(options.kind));

    std::string name = SegmentFileName(options, segment);
    name.resize(name.size() - 4);  // without ".bz2"
    AppendRecord(&header, 4, name);

    const double mjd = LineTimeMjd(start, g, firstLine);
    const double day = std::floor(mjd);
    const auto cdsDay = static_cast<uint64_t>(static_cast<int64_t>(day) - kMjdOf1958);
    // Rounding can reach 86400000, one past the last millisecond of the day; the minimum below
    // keeps the field within the day.
    const auto msOfDay = static_cast<uint64_t>(std::llround((mjd - day) * 86400000.0));
    AppendRecord(&header, 5,
                 std::string(1, '\x40') + BigEndianBytes(2, cdsDay) +
                     BigEndianBytes(4, std::min<uint64_t>(msOfDay, 86399999)));

    AppendRecord(&header, 128,
                 std::string(1, static_cast<char>(segment)) +
                     std::string(1, static_cast<char>(kSegmentCount)) +
                     BigEndianBytes(2, static_cast<uint64_t>(firstLine + 1)));
    // The explicit length is needed because the zero bytes would otherwise end the string after
    // the first character.
    AppendRecord(&header, 129, std::string("\x01\x00\x00\x00", 4));

    std::string compensation, times;
    // Both records list the same lines, numbered from 1, while the times are computed from the
    // 0-based line. The offsets do not vary from line to line.
    for (int line0 : TimeEntryLines(g, segment)) {
        compensation += Format("LINE:=%d\rCOFF:=%.7f\rLOFF:=%.7f\r", line0 + 1,
                               static_cast<double>(offset), static_cast<double>(offset));
        times += Format("LINE:=%d\rTIME:=%.6f\r", line0 + 1, LineTimeMjd(start, g, line0));
    }
    AppendRecord(&header, 130, compensation);
    AppendRecord(&header, 131, times);
    AppendRecord(&header, 132, Format("QUALITY:=GOOD\rSEGMENT:=%d\r", segment));

    // The total header length is known only now, so it replaces the four zero bytes written at the
    // start. They sit at offset 4, after the first record's type, two length bytes and one further
    // byte.
    PutBigEndian(header.data() + 4, 4, header.size());
    return header;
}

bool WriteSampleSet(const SampleOptions& options, SampleSummary* summary, std::string* error) {
    namespace fs = std::filesystem;
    *summary = SampleSummary{};
    std::error_code ec;
    // An existing directory is not an error.
    fs::create_directories(options.outputDir, ec);
    if (ec) {
        *error = "cannot create directory " + options.outputDir + ": " + ec.message();
        return false;
    }
    const Scene scene = MakeScene(options);
    for (int segment = 1; segment <= kSegmentCount; ++segment) {
        const std::string path =
            (fs::path(options.outputDir) / SegmentFileName(options, segment)).string();
        if (options.skip[static_cast<size_t>(segment - 1)]) {
            // Deletes a file left by an earlier run, so that a skipped segment is really absent. A
            // file that does not exist is not an error.
            fs::remove(path, ec);
            if (ec) {
                *error = "cannot remove " + path + ": " + ec.message();
                return false;
            }
            continue;
        }
        // Stops at the first failure; segments already written stay on disk and remain counted in
        // the summary.
        if (!WriteSegment(options, scene, segment, path, summary, error)) return false;
    }
    return true;
}

}  // namespace velmarod_tools
