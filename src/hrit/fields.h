// Big-endian numbers inside HRIT header records, converted byte by byte (byte 0 is the most
// significant), whatever the host's byte order.
#pragma once

#include <cstdint>

// Reads the `width`-byte (1..8) big-endian number at `bytes`.
std::uint64_t GetBigEndian(const unsigned char* bytes, int width);

// Stores the low `width` bytes (1..8) of `value` big-endian at `bytes`.
void PutBigEndian(unsigned char* bytes, int width, std::uint64_t value);

inline std::uint16_t GetU16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(GetBigEndian(bytes, 2));
}
inline std::uint32_t GetU32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(GetBigEndian(bytes, 4));
}
inline std::uint64_t GetU64(const unsigned char* bytes) { return GetBigEndian(bytes, 8); }
inline void PutU16(unsigned char* bytes, std::uint16_t value) { PutBigEndian(bytes, 2, value); }
inline void PutU32(unsigned char* bytes, std::uint32_t value) { PutBigEndian(bytes, 4, value); }
inline void PutU64(unsigned char* bytes, std::uint64_t value) { PutBigEndian(bytes, 8, value); }
