// The inverse BWT of a block: the vector T built from the block's bytes, then walked as several
// independent chains at once, so that the processor overlaps their cache misses; the walked bytes
// land in chunks, listed in output order for the final run-length stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bzip2/block.h"

namespace bzip2 {

inline constexpr std::size_t kChunkBytes = 1024;
inline constexpr int kChains = 64;  // chains per block at most
inline constexpr int kLanes = 8;    // chains walked at once

// The memory of the inverse BWT for blocks of up to `capacity` bytes, on the heap.
struct BwtMemory {
    std::size_t capacity = 0;
    // T: entry i holds the next index << 8 | the byte; bit 31 marks the start of a chain.
    std::unique_ptr<std::uint32_t[]> vector;  // capacity + 1 (a sentinel)
    // The block's bytes (from ReadBlock), then the walked bytes, in chunks of kChunkBytes.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::unique_ptr<std::uint32_t[]> chunkNext;  // per chunk: the chain's next chunk
    std::unique_ptr<std::uint32_t[]> chunkFill;  // per chunk: its bytes
    std::unique_ptr<std::uint32_t[]> order;      // the chunks in output order
    std::size_t chunks = 0;                      // the length of `order` after a walk
};

// Makes `memory` ready for blocks of `capacity` bytes (keeping what it has when that is enough).
// False when the memory cannot be had.
bool ReserveBwt(BwtMemory& memory, std::size_t capacity);

// The bytes that `memory` holds.
std::size_t BwtMemoryBytes(const BwtMemory& memory);

// The room that ReadBlock may fill: memory.bytes, whose size is at least capacity + kBytesSlack.
inline std::uint8_t* BlockBytes(BwtMemory& memory) { return memory.bytes.get(); }

// Inverts the BWT of `block`, whose bytes are in memory.bytes: afterwards order[0..chunks) are
// the chunks of the block's original bytes (before the final run-length stage). False when T is
// not one cycle through all of the block's positions (a damaged block; its CRC would not match).
bool InverseBwt(BwtMemory& memory, const Block& block);

// Chunk `chunk`'s bytes.
inline const std::uint8_t* ChunkData(const BwtMemory& memory, std::uint32_t chunk) {
    return memory.bytes.get() + std::size_t{chunk} * kChunkBytes;
}

}  // namespace bzip2
