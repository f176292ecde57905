// One bzip2 block decoded up to its inverse BWT, into its bytes and their counts.
//
// The fields after the block magic, the Huffman tables and selectors, and the symbols decoded
// through the run-length coding of zeros and the move-to-front list into the block's bytes (the
// last column of its sorted rotations), counted in four parts for the inverse BWT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bzip2/bit_input.h"
#include "bzip2/huffman.h"

namespace bzip2 {

inline constexpr int kMaxGroups = 6;
inline constexpr int kMaxSelectors = 18002;  // further selectors are read and ignored
inline constexpr int kGroupSize = 50;
// Room behind a block's bytes that the writing of runs may overrun.
inline constexpr std::size_t kBytesSlack = 32;

// The tables of one block (some 30 KB: kept on the heap with the decoder).
struct BlockTables {
    HuffmanTable tables[kMaxGroups];
    std::uint8_t selectors[kMaxSelectors];
};

// The block's bytes are counted in four parts, which the inverse BWT sorts side by side.
inline constexpr int kCountParts = 4;

// Where part `part` (0..kCountParts) of n bytes begins (part kCountParts: n).
inline std::size_t PartBegin(std::size_t n, int part) {
    return n * static_cast<std::size_t>(part) / kCountParts;
}

struct Block {
    std::uint32_t storedCrc = 0;  // the CRC of the block's output, as written in the stream
    std::uint32_t origPtr = 0;
    std::size_t size = 0;  // the number of bytes (BWT symbols), 1..capacity
    // How often each byte value occurs in each part of them.
    std::uint32_t counts[kCountParts][256] = {};
};

// Counts the block's `block.size` bytes at `bytes` into block.counts.
void CountBytes(const std::uint8_t* bytes, Block& block);

// Reads the block whose 48-bit magic was just read from `in`: everything up to and including its
// end-of-block symbol. Its bytes go to `bytes`, which has room for `capacity` (the stream's block
// size) plus kBytesSlack. False, with `block` and `bytes` in any state, when the block is not a
// normal one: the randomised bit set, a field out of range, bits that begin no code of the table
// that decodes them (its code incomplete or oversubscribed: see BuildTable), too many bytes,
// origPtr not below the number of bytes, or a cut or failed input. The tables that no symbol is
// decoded with may have any code lengths within 1..20.
bool ReadBlock(BitInput& in, BlockTables& work, std::uint8_t* bytes, std::size_t capacity,
               Block& block);

}  // namespace bzip2
