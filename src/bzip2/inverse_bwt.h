// The inverse BWT of a block, walked as many independent chains at once.
//
// The vector T is built from the block's bytes (its four parts sorted side by side), then walked
// as up to kChains chains, kLanes at a time, so that the processor overlaps their cache misses;
// each round of steps writes the lanes' bytes to rows of their own, copied then to each chain's
// chunks, which are listed in output order for the final run-length stage.
//
// The output is what libbzip2 gives: n steps from origPtr. When T is one cycle through the block's
// n positions (every block of a compressor, but for one that repeats exactly, as "aaa" or a period
// of a few bytes over a whole block), that is each byte once; else it is origPtr's cycle, repeated
// up to n bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bzip2/block.h"
#include "bzip2/large_memory.h"

namespace bzip2 {

inline constexpr std::size_t kChunkBytes = 1024;
inline constexpr int kChains = 64;  // chains per block at most
inline constexpr int kLanes = 16;   // chains walked at once

// The memory of the inverse BWT for blocks of up to `capacity` bytes, on the heap.
struct BwtMemory {
    std::size_t capacity = 0;
    // T and the bytes, mapped together (large_memory.h).
    LargeBytes region;
    // T: entry i holds the next index << 8 | the byte; bit 31 marks the start of a chain.
    std::uint32_t* vector = nullptr;  // capacity + 1 (a sentinel)
    // The block's bytes (from ReadBlock), then the walked bytes, in chunks of kChunkBytes; behind
    // the chunks, the lanes' rows.
    std::uint8_t* bytes = nullptr;
    std::unique_ptr<std::uint32_t[]> chunkNext;  // per chunk: the chain's next chunk
    std::unique_ptr<std::uint32_t[]> chunkFill;  // per chunk: its bytes
    std::unique_ptr<std::uint32_t[]> order;      // the chunks of origPtr's cycle in output order
    std::size_t chunks = 0;                      // the length of `order` after a walk
    std::size_t size = 0;  // the block's bytes: `order` is gone through until that many are out
};

// Makes `memory` ready for blocks of `capacity` bytes (keeping what it has when that is enough).
// False when the memory cannot be had.
bool ReserveBwt(BwtMemory& memory, std::size_t capacity);

// The bytes that `memory` holds.
std::size_t BwtMemoryBytes(const BwtMemory& memory);

// The bytes that ReserveBwt takes for blocks of up to `capacity` bytes (0 for none).
std::size_t BwtMemoryBytesFor(std::size_t capacity);

// The room that ReadBlock may fill: memory.bytes, whose size is at least capacity + kBytesSlack.
inline std::uint8_t* BlockBytes(BwtMemory& memory) { return memory.bytes; }

// The positions where the chains of a block of `n` (>= 1) bytes start: origPtr and points spread
// over the block, each once, ascending, in `starts` (room for kChains). Returns their number.
int ChainStarts(std::size_t n, std::uint32_t origPtr, std::uint32_t* starts);

// Inverts the BWT of `block`, whose bytes are in memory.bytes: afterwards order[0..chunks) are
// the chunks of origPtr's cycle, in output order, and `size` the block's number of bytes. False
// only when the chains do not add up (a one-cycle walk that misses a chain), which a start given
// twice would cause.
bool InverseBwt(BwtMemory& memory, const Block& block);

// Chunk `chunk`'s bytes.
inline const std::uint8_t* ChunkData(const BwtMemory& memory, std::uint32_t chunk) {
    return memory.bytes + std::size_t{chunk} * kChunkBytes;
}

}  // namespace bzip2
