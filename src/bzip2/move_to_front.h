// The move-to-front list of a block's symbols, and the runs of its front.
//
// Both have a form by 16-byte SSE2 operations and a portable one (taken where the compiler offers
// no SSE2, or when VELMAROD_BZIP2_PORTABLE is defined, so that a test build can check it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(VELMAROD_BZIP2_PORTABLE)
#include <emmintrin.h>
#define VELMAROD_BZIP2_SSE2 1
#endif

namespace bzip2 {

// The move-to-front list: 256 byte values, in 16 aligned pieces of 16.
struct MtfList {
    alignas(16) std::uint8_t bytes[256] = {};
};

// Moves the byte at `position` of the list to its front and returns it: the portable form.
inline std::uint8_t MoveToFrontPortable(std::uint8_t* list, unsigned position) {
    const std::uint8_t value = list[position];
    std::memmove(list + 1, list, position);
    list[0] = value;
    return value;
}

#ifdef VELMAROD_BZIP2_SSE2
// One piece of the list moved by MoveToFront: its bytes below `moving` (0..16) move up by one,
// the first taking `carry`'s first byte; the others stay.
inline __m128i MovePiece(__m128i piece, __m128i carry, int moving) {
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i mask = _mm_cmplt_epi8(lanes, _mm_set1_epi8(static_cast<char>(moving)));
    const __m128i moved = _mm_or_si128(_mm_slli_si128(piece, 1), carry);
    return _mm_or_si128(_mm_and_si128(mask, moved), _mm_andnot_si128(mask, piece));
}
#endif

// The same. The bytes up to `position` move up by one, each piece taking the last byte of the
// piece before it (the first, the value). Positions below 64, the most, move the first four
// pieces whatever the position (those beyond it by none of their bytes), without a branch on
// how far it lies; the others move piece by piece. Every piece is loaded and stored whole at its
// place, so that a load finds the store before it at the same place and size (one that straddled
// two earlier stores would wait for them to reach the cache).
inline std::uint8_t MoveToFront(MtfList& list, unsigned position) {
#ifdef VELMAROD_BZIP2_SSE2
    const std::uint8_t value = list.bytes[position];
    auto* pieces = reinterpret_cast<__m128i*>(list.bytes);
    const int reach = static_cast<int>(position) + 1;  // the bytes that move or change
    __m128i carry = _mm_cvtsi32_si128(value);
    if (position < 64) {
        const __m128i p0 = _mm_load_si128(pieces);
        const __m128i p1 = _mm_load_si128(pieces + 1);
        const __m128i p2 = _mm_load_si128(pieces + 2);
        const __m128i p3 = _mm_load_si128(pieces + 3);
        _mm_store_si128(pieces, MovePiece(p0, carry, std::min(reach, 16)));
        _mm_store_si128(pieces + 1,
                        MovePiece(p1, _mm_srli_si128(p0, 15), std::clamp(reach - 16, 0, 16)));
        _mm_store_si128(pieces + 2,
                        MovePiece(p2, _mm_srli_si128(p1, 15), std::clamp(reach - 32, 0, 16)));
        _mm_store_si128(pieces + 3,
                        MovePiece(p3, _mm_srli_si128(p2, 15), std::clamp(reach - 48, 0, 16)));
        return value;
    }
    for (int k = 0; k * 16 < reach; ++k) {
        const __m128i piece = _mm_load_si128(pieces + k);
        _mm_store_si128(pieces + k, MovePiece(piece, carry, std::min(reach - k * 16, 16)));
        carry = _mm_srli_si128(piece, 15);
    }
    return value;
#else
    return MoveToFrontPortable(list.bytes, position);
#endif
}

// Writes `count` copies of `value` at `out`, which has room for 16 bytes behind them at least.
inline void FillRun(std::uint8_t* out, std::uint8_t value, std::size_t count) {
#ifdef VELMAROD_BZIP2_SSE2
    if (count <= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_set1_epi8(static_cast<char>(value)));
        return;
    }
#endif
    std::memset(out, value, count);
}

}  // namespace bzip2
