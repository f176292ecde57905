// The move-to-front list of a block's symbols, and the runs of its front.
//
// Both have a form by 16-byte SSE2 operations and a portable one (taken where the compiler offers
// no SSE2, or when VELMAROD_BZIP2_PORTABLE is defined, so that a test build can check it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(VELMAROD_BZIP2_PORTABLE)
#include <emmintrin.h>
#define VELMAROD_BZIP2_SSE2 1
#endif

namespace bzip2 {

// Moves the byte at `position` of the list to its front and returns it: the portable form.
inline std::uint8_t MoveToFrontPortable(std::uint8_t* list, unsigned position) {
    const std::uint8_t value = list[position];
    std::memmove(list + 1, list, position);
    list[0] = value;
    return value;
}

// The same; `list` must have 16 bytes. Most positions are small: for those below 16 one 16-byte
// shift, kept where it must not move by a mask.
inline std::uint8_t MoveToFront(std::uint8_t* list, unsigned position) {
#ifdef VELMAROD_BZIP2_SSE2
    if (position < 16) {
        const std::uint8_t value = list[position];
        const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list));
        const __m128i moving =
            _mm_cmplt_epi8(lanes, _mm_set1_epi8(static_cast<char>(position + 1)));
        const __m128i moved = _mm_or_si128(_mm_and_si128(moving, _mm_slli_si128(old, 1)),
                                           _mm_andnot_si128(moving, old));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(list),
                         _mm_or_si128(moved, _mm_cvtsi32_si128(value)));
        return value;
    }
#endif
    return MoveToFrontPortable(list, position);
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
