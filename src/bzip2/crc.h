// The CRC-32 of bzip2: polynomial 0x04C11DB7, most significant bit first, not reflected, initial
// value and final XOR 0xFFFFFFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bzip2 {

inline constexpr std::uint32_t kCrcInitial = 0xFFFFFFFFu;

// The running CRC `crc` (start with kCrcInitial) carried on over the n bytes at `data`. The CRC of
// the bytes is the result XOR 0xFFFFFFFF.
std::uint32_t CrcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t n);

// The combined CRC of a stream carried on over one more block whose CRC is `blockCrc`.
inline std::uint32_t CombineCrc(std::uint32_t combined, std::uint32_t blockCrc) {
    return ((combined << 1) | (combined >> 31)) ^ blockCrc;
}

}  // namespace bzip2
