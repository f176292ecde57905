// The framing of a bzip2 stream, said once: its header, the magics, and where each part ends.
//
// A stream is the header "BZh" and the block size digit '1'..'9' (32 bits), then its blocks, each
// starting with the 48-bit block magic and its 32-bit CRC, then the end-of-stream record: the
// 48-bit end magic, the stream's 32-bit combined CRC, and zero bits up to a whole byte. Only the
// stream header starts at a whole byte; every other part may start at any bit. Bits are counted
// from the file's first, most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bzip2 {

inline constexpr std::uint64_t kBlockMagic = 0x314159265359;  // the digits of pi
inline constexpr std::uint64_t kEndMagic = 0x177245385090;    // the digits of sqrt(pi)
inline constexpr unsigned kMagicBits = 48;
inline constexpr unsigned kCrcBits = 32;               // a block's CRC, or a stream's combined CRC
inline constexpr unsigned kStreamHeaderBits = 32;      // "BZh" and the block size digit
inline constexpr std::size_t kBlockSizeUnit = 100000;  // a block of size n holds n x this, at most

// The block size (1..9) that the 32 bits `header` ("BZh1".."BZh9", first byte most significant)
// give; 0 when they are no stream header.
constexpr int StreamHeaderLevel(std::uint32_t header) {
    const std::uint32_t digit = header & 0xFF;
    if ((header >> 8) != 0x425A68u || digit < '1' || digit > '9') return 0;  // "BZh"
    return static_cast<int>(digit - '0');
}

// Where the stream header that starts at byte `byte` ends: the bit of its first block's magic,
// or of its end magic.
constexpr std::uint64_t StreamHeaderEndBit(std::uint64_t byte) {
    return byte * 8 + kStreamHeaderBits;
}

// Where the CRC behind the magic that starts at bit `magicBit` starts (a block's, or the combined
// CRC of an end-of-stream record).
constexpr std::uint64_t CrcBit(std::uint64_t magicBit) { return magicBit + kMagicBits; }

// The byte where the stream whose end magic starts at bit `endMagicBit` ends: behind the magic,
// the combined CRC and the padding to a whole byte (where the next stream may start).
constexpr std::uint64_t StreamEndByte(std::uint64_t endMagicBit) {
    return (CrcBit(endMagicBit) + kCrcBits + 7) / 8;
}

// The zero bits of padding behind the combined CRC of the end magic at bit `endMagicBit` (0..7).
constexpr unsigned StreamEndPaddingBits(std::uint64_t endMagicBit) {
    return static_cast<unsigned>(StreamEndByte(endMagicBit) * 8 - CrcBit(endMagicBit) - kCrcBits);
}

}  // namespace bzip2
