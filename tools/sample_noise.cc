/*
 * Builds smooth noise from hashed lattice points. Hash scrambles bits, LatticeValue turns a point
 * and a seed into a fixed number, and ValueNoise and TileNoise blend the corners around a
 * position. FractalNoise adds up layers of ValueNoise. No state is kept, so calls may come in any
 * order.
 */
#include "sample_noise.h"

#include <algorithm>
#include <cmath>

namespace velmarod_tools {
namespace {

double ValueNoise(double x, double y, double z, std::uint32_t seed) {
    // A plain cast rounds towards zero and would put -0.3 in cell 0; floor gives cell -1, with an
    // offset of 0.7.
    const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const auto ix = static_cast<std::int32_t>(fx), iy = static_cast<std::int32_t>(fy),
               iz = static_cast<std::int32_t>(fz);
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

}  // namespace

std::uint32_t Hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

double LatticeValue(std::int32_t x, std::int32_t y, std::int32_t z, std::uint32_t seed) {
    std::uint32_t h = Hash(seed ^ static_cast<std::uint32_t>(x) * 0x8da6b343u);
    h = Hash(h ^ static_cast<std::uint32_t>(y) * 0xd8163841u);
    h = Hash(h ^ static_cast<std::uint32_t>(z) * 0xcb1ab31fu);
    // The top 24 bits divided by 2^24 stay below 1 and fit a double exactly.
    return (h >> 8) * (1.0 / 16777216.0);
}

double Smooth(double t) { return t * t * (3.0 - 2.0 * t); }

double Lerp(double a, double b, double t) { return a + (b - a) * t; }

double SmoothStep(double edge0, double edge1, double x) {
    // The clamp keeps the cubic inside 0 to 1, beyond which it would turn back. The edges must
    // differ.
    return Smooth(std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0));
}

double FractalNoise(double x, double y, double z, double frequency, int octaves,
                    std::uint32_t seed) {
    double sum = 0.0, amplitude = 1.0, total = 0.0;
    for (int i = 0; i < octaves; ++i) {
        // A separate seed per octave keeps the layers from repeating one pattern.
        sum += amplitude * ValueNoise(x * frequency, y * frequency, z * frequency,
                                      seed + static_cast<std::uint32_t>(i) * 1013u);
        total += amplitude;
        amplitude *= 0.5;
        frequency *= 2.0;
    }
    return sum / total;
}

double TileNoise(int x, int y, int side, int period, std::uint32_t seed) {
    const int cells = side / period;
    const int ix = x / period, iy = y / period;
    const double tx = Smooth((x % period) / static_cast<double>(period));
    const double ty = Smooth((y % period) / static_cast<double>(period));
    // Wrapping makes the edges meet: with side 64 and period 16, pixel 63 blends columns 3 and 4,
    // and 4 becomes 0.
    auto at = [&](int cx, int cy) { return LatticeValue(cx % cells, cy % cells, period, seed); };
    return Lerp(Lerp(at(ix, iy), at(ix + 1, iy), tx), Lerp(at(ix, iy + 1), at(ix + 1, iy + 1), tx),
                ty);
}

}  // namespace velmarod_tools
