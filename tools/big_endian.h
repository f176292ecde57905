// Big-endian field helpers shared by the sample generator and the quick-look tool.
// Each works byte by byte (byte 0 most significant), whatever the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmarod_tools {

// Reads an n-byte unsigned big-endian number (n at most 8) starting at p.
inline uint64_t GetBigEndian(const uint8_t* p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Writes the low n bytes of value (n at most 8) to p, most significant first.
inline void PutBigEndian(uint8_t* p, size_t n, uint64_t value) {
    for (size_t i = n; i > 0; --i) {
        p[i - 1] = static_cast<uint8_t>(value & 0xFFu);
        value >>= 8;
    }
}

}  // namespace velmarod_tools
