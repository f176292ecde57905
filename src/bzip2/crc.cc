// Slicing by sixteen: table k holds the CRC contribution of a byte followed by k zero bytes, so
// sixteen bytes cost sixteen independent table look-ups. On x86 with carry-less multiplication
// (PCLMULQDQ, asked at run time), longer inputs are folded 16 bytes at a time instead.
#include "bzip2/crc.h"

#include <array>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(VELMAROD_BZIP2_PORTABLE)
#include <immintrin.h>
#define VELMAROD_BZIP2_CLMUL 1
#endif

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

std::uint32_t CrcByTables(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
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

#ifdef VELMAROD_BZIP2_CLMUL
// The bytes read as one polynomial (the first byte's top bit the highest power) are kept as a
// 128-bit remainder congruent to them modulo the CRC's polynomial P: each step multiplies it by
// x^128 (its high half times x^192 mod P, its low half times x^128 mod P) and adds the next 16
// bytes. The CRC of the remainder's 16 bytes (from 0) is then that of all the bytes so far.
[[gnu::target("ssse3")]] inline __m128i Reversed(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// 16 bytes as a 128-bit number, the first byte the most significant.
[[gnu::target("ssse3")]] inline __m128i LoadBigEndian128(const std::uint8_t* p) {
    return Reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

[[gnu::target("pclmul,ssse3")]] std::uint32_t CrcByFolding(std::uint32_t crc,
                                                           const std::uint8_t* data,
                                                           std::size_t n) {
    const __m128i powers = _mm_set_epi64x(0xC5B9CD4C, 0xE8A45605);  // x^192, x^128 mod P
    // The running CRC goes into the first four bytes, as the tables take it.
    __m128i rest = _mm_xor_si128(LoadBigEndian128(data),
                                 _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(crc)), 12));
    for (data += 16, n -= 16; n >= 16; data += 16, n -= 16) {
        const __m128i high = _mm_clmulepi64_si128(rest, powers, 0x11);
        const __m128i low = _mm_clmulepi64_si128(rest, powers, 0x00);
        rest = _mm_xor_si128(_mm_xor_si128(high, low), LoadBigEndian128(data));
    }
    std::uint8_t bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), Reversed(rest));
    return CrcByTables(CrcByTables(0, bytes, 16), data, n);
}

bool HasClmul() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return has;
}
#endif

}  // namespace

std::uint32_t CrcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
#ifdef VELMAROD_BZIP2_CLMUL
    if (n >= 64 && HasClmul()) return CrcByFolding(crc, data, n);
#endif
    return CrcByTables(crc, data, n);
}

}  // namespace bzip2
