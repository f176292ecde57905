// Where a band's bytes go in the output: the one function that writes them, for every kind of unit.
//
// Band p lies at imageStart + p x bandBytes of the output, known once the combined header is
// assembled. Whatever writes bytes of a band (a block decoded by our decoder, the start of a band,
// a segment joined whole from a reader, a fill band) writes them through PlaceInBand, at their
// offset in the band: either straight, from a segment's decompressed bytes (PlaceSegmentBytes),
// or through a BandPlace, the sink that the copy loops of image_data.h write to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fastpath/fast_join.h"

// Writes the n bytes at `bytes` at offset `offset` of band `position` of the output, once the
// combined header is known (any thread). Returns kNone, or why the join departs: kBeyondBand
// where they reach beyond the band, kWriteFailed where the write fails (nothing is written then
// beyond what the file took).
Departure PlaceInBand(FastJoin& join, int position, std::uint64_t offset,
                      const unsigned char* bytes, std::size_t n);

// The bytes at `at` .. `at` + n of segment `position`'s decompressed bytes, those of them that
// belong to its band (from its total header length on) placed with PlaceInBand; the others are
// passed. All of them go to the segment's entry in the cache, where one is being written.
// Returns as PlaceInBand does.
Departure PlaceSegmentBytes(FastJoin& join, int position, std::uint64_t at,
                            const unsigned char* bytes, std::size_t n);

// Band `position` as a sink of image_data.h (WritePiece), written from its start on: each piece at
// the offset behind the pieces before it. A piece is not written once the join stopped or where
// it does not fit in the band.
struct BandPlace {
    FastJoin* join = nullptr;
    int position = 0;
    std::int64_t written = 0;  // bytes written so far
};

// Places the n bytes at `bytes` behind those written so far. False when they were not written
// (the join stopped, they reach beyond the band, the write failed).
bool WritePiece(BandPlace& sink, const unsigned char* bytes, std::size_t n);

// Whether the sink's band is written whole.
bool Whole(const BandPlace& sink);
