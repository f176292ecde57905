// Slicing by sixteen: table k holds the CRC contribution of a byte followed by k zero bytes, so
// sixteen bytes cost sixteen independent table look-ups.
#include "bzip2/crc.h"

#include <array>

namespace bzip2 {

namespace {

constexpr std::size_t kSlices = 16;

using Tables = std::array<std::array<std::uint32_t, 256>, kSlices>;

constexpr Tables MakeTables() {
    Tables tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        tables[0][byte] = crc;
    }
    for (std::size_t k = 1; k < kSlices; ++k) {
        for (std::size_t byte = 0; byte < 256; ++byte) {
            const std::uint32_t previous = tables[k - 1][byte];
            tables[k][byte] = (previous << 8) ^ tables[0][previous >> 24];
        }
    }
    return tables;
}

constexpr Tables kTables = MakeTables();

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::uint32_t CrcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
    const auto& t = kTables;
    for (; n >= 16; n -= 16, data += 16) {
        const std::uint32_t a = BigEndian32(data) ^ crc;
        const std::uint32_t b = BigEndian32(data + 4);
        const std::uint32_t c = BigEndian32(data + 8);
        const std::uint32_t d = BigEndian32(data + 12);
        crc = t[15][a >> 24] ^ t[14][(a >> 16) & 0xFF] ^ t[13][(a >> 8) & 0xFF] ^ t[12][a & 0xFF] ^
              t[11][b >> 24] ^ t[10][(b >> 16) & 0xFF] ^ t[9][(b >> 8) & 0xFF] ^ t[8][b & 0xFF] ^
              t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^
              t[3][d >> 24] ^ t[2][(d >> 16) & 0xFF] ^ t[1][(d >> 8) & 0xFF] ^ t[0][d & 0xFF];
    }
    for (; n > 0; --n, ++data) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *data];
    return crc;
}

}  // namespace bzip2
