// Canonical Huffman codes of a bzip2 block: codes assigned in order of length, then of symbol,
// decoded by one table look-up of kFastBits bits, and for longer codes by their length limits.
#pragma once

#include <cstdint>

#include "bzip2/bit_input.h"

namespace bzip2 {

inline constexpr int kMaxAlphabet = 258;  // 256 byte values in use + RUNA/RUNB, less one, + EOB
inline constexpr unsigned kMaxCodeLength = 20;
inline constexpr unsigned kFastBits = 10;

struct HuffmanTable {
    // Indexed by the next kFastBits bits: symbol << 5 | code length for codes of up to kFastBits
    // bits; 0 where a longer code starts.
    std::uint16_t fast[1u << kFastBits];
    // For each length L: one past the last code of length L, left-aligned to kMaxCodeLength bits
    // (limit[kMaxCodeLength + 1] ends the search).
    std::uint32_t limit[kMaxCodeLength + 2];
    // For each length L: the index in `symbols` of its first code minus that code's value.
    std::int32_t offset[kMaxCodeLength + 1];
    std::uint16_t symbols[kMaxAlphabet];  // by code
};

// Builds `table` for `alphabet` (3..258) symbols with code lengths `lengths` (each 1..20). False
// when the lengths do not make a complete prefix code (one that leaves no bit pattern undecoded
// and gives none two meanings).
bool BuildTable(HuffmanTable& table, const std::uint8_t* lengths, int alphabet);

// Decodes the symbol of a code longer than kFastBits bits; `in` must have 20 bits loaded.
inline unsigned DecodeLong(const HuffmanTable& table, BitInput& in) {
    const std::uint32_t v = Peek(in, kMaxCodeLength);
    unsigned length = kFastBits + 1;
    while (v >= table.limit[length]) ++length;
    Skip(in, length);
    return table
        .symbols[table.offset[length] + static_cast<std::int32_t>(v >> (kMaxCodeLength - length))];
}

// Decodes one symbol; `in` must have 20 bits loaded.
inline unsigned DecodeSymbol(const HuffmanTable& table, BitInput& in) {
    const unsigned entry = table.fast[Peek(in, kFastBits)];
    if (entry == 0) return DecodeLong(table, in);
    Skip(in, entry & 31);
    return entry >> 5;
}

}  // namespace bzip2
