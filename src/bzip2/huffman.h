// Canonical Huffman codes of a bzip2 block, and the decoding of one symbol.
//
// Codes are assigned in order of length, then of symbol; a symbol is decoded by one table look-up
// of kFastBits bits, and for longer codes by their length limits.
#pragma once

#include <cstdint>

#include "bzip2/bit_input.h"

namespace bzip2 {

inline constexpr int kMaxAlphabet = 258;  // 256 byte values in use + RUNA/RUNB, less one, + EOB
inline constexpr unsigned kMaxCodeLength = 20;
inline constexpr unsigned kFastBits = 10;
// What DecodeSymbol gives for bits that begin no code of the table: above every symbol.
inline constexpr unsigned kNoSymbol = kMaxAlphabet;

struct HuffmanTable {
    // Indexed by the next kFastBits bits: symbol << 5 | code length for codes of up to kFastBits
    // bits; 0 where a longer code starts, or no code.
    std::uint16_t fast[1u << kFastBits];
    // For each length L: one past the last code of length L, left-aligned to kMaxCodeLength bits
    // (limit[kMaxCodeLength + 1] ends the search: no code).
    std::uint32_t limit[kMaxCodeLength + 2];
    // For each length L: the index in `symbols` of its first code minus that code's value.
    std::int32_t offset[kMaxCodeLength + 1];
    std::uint16_t symbols[kMaxAlphabet];  // by code
};

// Builds `table` for `alphabet` (3..258) symbols with code lengths `lengths` (each 1..20), as
// libbzip2 decodes them. A complete code decodes every bit pattern. An incomplete one (lbzip2
// writes a table of all 20-bit codes that no selector names) decodes its codes, and bits that begin
// none of them as kNoSymbol, as libbzip2 fails on them. An oversubscribed code (one that gives some
// bit pattern two meanings, which no compressor writes) decodes nothing: every pattern is
// kNoSymbol, so a block that uses it is refused; libbzip2 would decode it in its own way.
void BuildTable(HuffmanTable& table, const std::uint8_t* lengths, int alphabet);

// Decodes the symbol of a code longer than kFastBits bits (kNoSymbol when there is none, nothing
// consumed); `in` must have 20 bits loaded.
inline unsigned DecodeLong(const HuffmanTable& table, BitReader& in) {
    const std::uint32_t v = Peek(in, kMaxCodeLength);
    unsigned length = kFastBits + 1;
    while (v >= table.limit[length]) ++length;
    if (length > kMaxCodeLength) return kNoSymbol;
    Consume(in, length);
    return table
        .symbols[table.offset[length] + static_cast<std::int32_t>(v >> (kMaxCodeLength - length))];
}

// Decodes one symbol (kNoSymbol for bits that begin no code); `in` must have 20 bits loaded.
inline unsigned DecodeSymbol(const HuffmanTable& table, BitReader& in) {
    const unsigned entry = table.fast[Peek(in, kFastBits)];
    if (entry == 0) return DecodeLong(table, in);
    Consume(in, entry & 31);
    return entry >> 5;
}

}  // namespace bzip2
