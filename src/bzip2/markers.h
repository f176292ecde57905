// The block and end-of-stream magics of bzip2 streams, found by their 48 bits at any bit offset,
// for work that splits a file into blocks before decoding them. A magic found so may lie inside a
// block's compressed bits: a block found there counts only once the block before it, decoded, ends
// exactly where it starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bzip2/framing.h"

namespace bzip2 {

struct Marker {
    std::uint64_t bit;  // the bit offset of the magic's first bit (most significant first)
    bool end;           // the end-of-stream magic; else a block's
};

// Finds every block and end-of-stream magic whose first bit lies in bytes [0, scanBytes) of
// `bytes` and whose 48 bits lie in bytes [0, size) (scanBytes <= size), in increasing order, and
// writes them to `out` with their bit offset plus `firstBit`. So a file read in chunks, each passed
// with the next 6 bytes as well (size = scanBytes + 6, but at the file's end), has each magic
// reported once, at its offset in the file when `firstBit` is 8 times the chunk's. Returns the
// number found; room + 1 when there were more than `room` (the first `room` of them written).
std::size_t FindMarkers(const std::uint8_t* bytes, std::size_t size, std::size_t scanBytes,
                        std::uint64_t firstBit, Marker* out, std::size_t room);

}  // namespace bzip2
