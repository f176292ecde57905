// A magic whose first bit is bit `shift` (0..7) of byte b holds all of bytes b + 1 and b + 2: for
// each of the two magics and eight shifts, one 16-bit value. The scan reads the 16 bits at every
// byte offset, looks them up in a bit set of those 16 values (8 KB), and only where one matches
// checks the 48 bits.
#include "bzip2/markers.h"

#include <algorithm>
#include <array>

#include "bzip2/bit_input.h"

namespace bzip2 {

namespace {

constexpr std::uint64_t kMagics[2] = {kBlockMagic, kEndMagic};
constexpr std::size_t kMagicBytes = kMagicBits / 8;  // the least bytes a magic spans

// Bytes b + 1 and b + 2 of a magic starting at bit `shift` of byte b.
constexpr unsigned Pattern(std::uint64_t magic, unsigned shift) {
    return static_cast<unsigned>(magic >> (kMagicBits - 24 + shift) & 0xFFFF);
}

using Candidates = std::array<std::uint64_t, 65536 / 64>;

constexpr Candidates MakeCandidates() {
    Candidates set{};
    for (const std::uint64_t magic : kMagics) {
        for (unsigned shift = 0; shift < 8; ++shift) {
            const unsigned pattern = Pattern(magic, shift);
            set[pattern / 64] |= std::uint64_t{1} << (pattern % 64);
        }
    }
    return set;
}

constexpr Candidates kCandidates = MakeCandidates();

// The 48 bits from bit `shift` of byte b on, of which the caller knows that they lie in `size`.
std::uint64_t BitsAt(const std::uint8_t* bytes, std::size_t size, std::size_t b, unsigned shift) {
    std::uint64_t value = 0;
    for (std::size_t i = b; i < b + 7; ++i) value = value << 8 | (i < size ? bytes[i] : 0u);
    return value >> (8 - shift) & ((std::uint64_t{1} << kMagicBits) - 1);
}

// Whether the 16 bits `word` are bytes b + 1 and b + 2 of some magic.
inline bool Candidate(unsigned word) { return (kCandidates[word / 64] >> (word % 64) & 1) != 0; }

// Checks the magics that the 16 bits at bytes b + 1 and b + 2 may belong to, writing those found
// to out[found..]. False when there were more than `room`.
bool CheckAt(const std::uint8_t* bytes, std::size_t size, std::size_t b, std::uint64_t firstBit,
             Marker* out, std::size_t room, std::size_t& found) {
    const unsigned word = unsigned{bytes[b + 1]} << 8 | bytes[b + 2];
    for (unsigned shift = 0; shift < 8; ++shift) {
        if (b * 8 + shift + kMagicBits > size * 8) break;
        for (int kind = 0; kind < 2; ++kind) {
            if (Pattern(kMagics[kind], shift) != word ||
                BitsAt(bytes, size, b, shift) != kMagics[kind]) {
                continue;
            }
            if (found == room) return false;
            out[found++] = Marker{firstBit + b * 8 + shift, kind == 1};
        }
    }
    return true;
}

}  // namespace

std::size_t FindMarkers(const std::uint8_t* bytes, std::size_t size, std::size_t scanBytes,
                        std::uint64_t firstBit, Marker* out, std::size_t room) {
    std::size_t found = 0;
    // A magic takes 6 bytes at least: one starting in byte b needs b + 6 <= size.
    const std::size_t lastStart = size < kMagicBytes ? 0 : size - (kMagicBytes - 1);
    const std::size_t end = std::min(scanBytes, lastStart);
    std::size_t b = 0;
    // Eight byte offsets at a time, from one load of bytes b + 1 .. b + 8 and byte b + 9: the 16
    // bits at each offset looked up, and only when one of them may begin a magic, each checked.
    for (; b + 8 <= end && b + 10 <= size; b += 8) {
        const std::uint64_t w = LoadBigEndian64(bytes + b + 1);
        bool any = Candidate(static_cast<unsigned>(w << 8 & 0xFF00) | bytes[b + 9]);
        for (int k = 0; k < 7; ++k)
            any |= Candidate(static_cast<unsigned>(w >> (48 - 8 * k) & 0xFFFF));
        if (!any) continue;
        for (std::size_t k = b; k < b + 8; ++k) {
            if (Candidate(unsigned{bytes[k + 1]} << 8 | bytes[k + 2]) &&
                !CheckAt(bytes, size, k, firstBit, out, room, found)) {
                return room + 1;
            }
        }
    }
    for (; b < end; ++b) {
        if (Candidate(unsigned{bytes[b + 1]} << 8 | bytes[b + 2]) &&
            !CheckAt(bytes, size, b, firstBit, out, room, found)) {
            return room + 1;
        }
    }
    return found;
}

}  // namespace bzip2
