// Smooth pseudo-random fields for the sample scene: value noise on an integer lattice, in 3-D
// (on the sphere) and as a tileable 2-D texture. Every function is pure: the same arguments give
// the same value on every host.
#pragma once

#include <cstdint>

namespace velmarod_tools {

// A 32-bit integer hash with good avalanche.
std::uint32_t Hash(std::uint32_t x);

// Pseudo-random value in [0, 1) at an integer lattice point.
double LatticeValue(std::int32_t x, std::int32_t y, std::int32_t z, std::uint32_t seed);

// Smooth Hermite ramp of t in [0, 1]; Lerp between a and b; a ramp from edge0 to edge1.
double Smooth(double t);
double Lerp(double a, double b, double t);
double SmoothStep(double edge0, double edge1, double x);

// Sum of `octaves` layers of 3-D value noise, each of double frequency and half amplitude,
// scaled to [0, 1).
double FractalNoise(double x, double y, double z, double frequency, int octaves,
                    std::uint32_t seed);

// 2-D value noise at pixel (x, y) of a square tile of `side` pixels whose lattice values repeat
// every `period` pixels (`period` divides `side`), so that the tile repeats seamlessly.
double TileNoise(int x, int y, int side, int period, std::uint32_t seed);

}  // namespace velmarod_tools
