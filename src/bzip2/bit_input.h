// The decoder's compressed input, read as bits, most significant first.
//
// The bytes come through a window of its own, from a file descriptor or from memory; the bit
// reader (BitReader) over the window is a value that a hot loop keeps in a local.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace bzip2 {

// Where the compressed bytes come from. With `fd` >= 0 they are read with pread at absolute
// offsets (the descriptor's own offset is neither used nor moved), up to the end of the file;
// else they are the `size` bytes at `data`.
struct Source {
    int fd = -1;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

inline constexpr std::size_t kWindowBytes = 64 * 1024;
// Zero bytes behind the window's last real byte: a group of 50 symbols (at most 1000 bits) and
// the 8 bytes of a refill may run past the end of the input before the reader notices.
inline constexpr std::size_t kPaddingBytes = 256;

// The bit reader: `bits` holds the next `count` input bits, most significant first (and possibly
// some of the bits after them); `next` is the first byte not yet loaded into it. A hot loop copies
// it into a local and back, so that the compiler keeps it in registers.
struct BitReader {
    const std::uint8_t* next = nullptr;
    std::uint64_t bits = 0;
    unsigned count = 0;
};

struct BitInput {
    Source source;
    std::unique_ptr<std::uint8_t[]> window;  // kWindowBytes + kPaddingBytes
    std::uint64_t windowStart = 0;           // input offset of window[0]
    std::size_t filled = 0;                  // real bytes in the window; zeros behind them
    bool ended = false;                      // the input has no bytes beyond the window's
    BitReader reader;                        // at the window's bytes
};

// Starts reading `source` at bit `bit` (0..7, counted from the most significant) of byte `byte`.
// False when the window cannot be allocated or the first read fails.
bool StartInput(BitInput& in, const Source& source, std::uint64_t byte, unsigned bit);

// Makes sure that `bytes` (at most kWindowBytes / 2) input bytes from `next` on are in the window,
// or that all of the input's remaining bytes are. False when a read fails.
bool Ensure(BitInput& in, std::size_t bytes);

// The input position of the next unread bit, in bits.
inline std::uint64_t BitPosition(const BitInput& in) {
    return (in.windowStart + static_cast<std::uint64_t>(in.reader.next - in.window.get())) * 8 -
           in.reader.count;
}

// Whether the reader has taken bits beyond the input's end (from the zero padding).
inline bool Overrun(const BitInput& in) {
    return BitPosition(in) > (in.windowStart + in.filled) * 8;
}

// The 8 bytes at `p` as a big-endian number, one byte after another: the portable form.
inline std::uint64_t LoadBigEndian64Bytes(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | p[i];
    return value;
}

// The same by one load, on a host whose byte order the compiler names (VELMAROD_BZIP2_PORTABLE
// forces the portable form, so that a test build can check it).
inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
#if !defined(VELMAROD_BZIP2_PORTABLE) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return __builtin_bswap64(word);
#elif !defined(VELMAROD_BZIP2_PORTABLE) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
#else
    return LoadBigEndian64Bytes(p);
#endif
}

// Loads bits so that at least 56 are in `bits`. `next` must have 8 readable bytes.
inline void Refill(BitReader& in) {
    in.bits |= LoadBigEndian64(in.next) >> in.count;
    in.next += (63 - in.count) >> 3;
    in.count |= 56;
}

// The next n (1..32) bits, not consumed; at least n must be loaded.
inline std::uint32_t Peek(const BitReader& in, unsigned n) {
    return static_cast<std::uint32_t>(in.bits >> (64 - n));
}

// Consumes the next n (0..32) bits; at least n must be loaded.
inline void Consume(BitReader& in, unsigned n) {
    in.bits <<= n;
    in.count -= n;
}

// The next n (1..32) bits as a number, consumed. False when the input ends before them or a read
// fails.
bool GetBits(BitInput& in, unsigned n, std::uint32_t& value);

}  // namespace bzip2
