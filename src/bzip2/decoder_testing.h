// Helpers of the decoder's tests.
//
// A whole input decoded by our decoder, the check against libbzip2 that every accepted input
// passes, the data the tests compress, and the bits and fields of a stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "bzip2/decoder.h"
#include "bzip2/framing.h"
#include "fixture.h"

namespace decoder_testing {

using bzip2::Status;
using fixture::Pseudorandom;

// What our decoder made of a whole input.
struct Decoded {
    std::string bytes;      // every byte handed out, accepted or not
    bool accepted = false;  // every block and stream ended with its checks passed, and the
                            // input ended after a whole stream
    std::vector<std::size_t> streamSizes;
};

inline Decoded DecodeWith(bzip2::Decoder& decoder, const bzip2::Source& source, std::size_t piece,
                          const bzip2::Position& from = {}) {
    Decoded result;
    bzip2::Start(decoder, source, from);
    std::vector<std::uint8_t> out(piece);
    std::size_t streamStart = 0;
    for (;;) {
        const Status status = bzip2::NextBlock(decoder);
        if (status == Status::kEndOfInput) {
            result.accepted = true;
            return result;
        }
        if (status == Status::kStreamEnd) {
            result.streamSizes.push_back(result.bytes.size() - streamStart);
            streamStart = result.bytes.size();
            continue;
        }
        if (status != Status::kBlock) return result;
        Status taking = Status::kBlock;
        while (taking == Status::kBlock) {
            std::size_t taken = 0;
            taking = bzip2::Take(decoder, out.data(), piece, taken);
            EXPECT_LE(taken, piece);
            result.bytes.append(reinterpret_cast<const char*>(out.data()), taken);
            if (taking == Status::kBlock) {
                EXPECT_EQ(taken, piece);
            }
        }
        if (taking != Status::kBlockEnd) return result;
    }
}

inline bzip2::Source Memory(const std::string& file) {
    bzip2::Source source;
    source.data = reinterpret_cast<const std::uint8_t*>(file.data());
    source.size = file.size();
    return source;
}

inline Decoded Decode(const std::string& file, std::size_t piece = 65536) {
    bzip2::Decoder decoder;
    return DecodeWith(decoder, Memory(file), piece);
}

// The contract on one input: when we accept it, libbzip2 decodes it soundly to the same bytes and
// streams. Returns whether we accepted it.
inline bool CheckAgainstLibbzip2(const std::string& file, std::size_t piece = 65536) {
    const Decoded ours = Decode(file, piece);
    if (!ours.accepted) return false;
    const fixture::Decompression theirs = fixture::Decompress(file);
    EXPECT_TRUE(theirs.sound) << "accepted a stream that libbzip2 rejects";
    EXPECT_TRUE(ours.bytes == theirs.bytes) << "bytes differ from libbzip2's";
    EXPECT_EQ(ours.streamSizes, theirs.streamSizes);
    return true;
}

// 16-bit big-endian pixels of 10-bit counts: a smooth gradient with a little noise, and flat
// stretches of zero.
inline std::string ImageLike(std::size_t pixels, std::uint32_t seed) {
    std::string bytes;
    for (std::size_t i = 0; i < pixels; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t x = i % 640;
        unsigned value =
            x < 80 ? 0 : static_cast<unsigned>((x * 3 + i / 640) % 1024 + (seed >> 29));
        value &= 1023;
        bytes += static_cast<char>(value >> 8);
        bytes += static_cast<char>(value & 0xFF);
    }
    return bytes;
}

inline std::string Text(std::size_t count) {
    static const char* const words[] = {"the ",   "segment ", "header ", "of ",   "an ",
                                        "image ", "band\n",   "record ", "line ", "data, "};
    std::string text;
    for (std::size_t i = 0; text.size() < count; ++i) text += words[(i * 7 + i / 3) % 10];
    text.resize(count);
    return text;
}

// Runs of one byte around the thresholds of the final run-length stage, between other bytes.
inline std::string Runs() {
    std::string bytes;
    for (const std::size_t length : std::initializer_list<std::size_t>{
             1,   2,   3,   4,   5,   6,   7,   254, 255, 256,  257,
             258, 259, 260, 261, 262, 263, 264, 514, 515, 1000, 100000}) {
        bytes += std::string(length, 'a');
        bytes += 'b';
        bytes += std::string(length, static_cast<char>(0xFF));
        bytes += std::string(length % 7 + 1, 'c');
    }
    return bytes;
}

inline std::string AllByteValues() {
    std::string bytes;
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
        for (int value = 255; value >= 0; --value)
            bytes += std::string(static_cast<std::size_t>(round) + 1, static_cast<char>(value));
    }
    return bytes;
}

// The bytes that fill a block of size `level` exactly: libbzip2 puts 100000 x level - 19 bytes
// (after its first run-length stage, which leaves bytes without runs as they are) in a block.
inline std::string FullBlock(int level) {
    return Pseudorandom(100000u * static_cast<unsigned>(level) - 19, 7);
}

struct Case {
    const char* name;
    std::string data;
};

inline bool BitAt(const std::string& bytes, std::size_t bit) {
    const unsigned byte = static_cast<unsigned char>(bytes[bit / 8]);
    return (byte >> (7 - bit % 8) & 1u) != 0;
}

inline void FlipBit(std::string& bytes, std::size_t bit) {
    bytes[bit / 8] =
        static_cast<char>(static_cast<unsigned char>(bytes[bit / 8]) ^ (0x80u >> (bit % 8)));
}

inline std::uint64_t BitsAt(const std::string& bytes, std::size_t bit, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 1 | (BitAt(bytes, bit + static_cast<std::size_t>(i)) ? 1 : 0);
    return value;
}

inline void SetBits(std::string& bytes, std::size_t bit, int count, std::uint64_t value) {
    for (int i = 0; i < count; ++i) {
        const bool want = (value >> (count - 1 - i) & 1) != 0;
        if (BitAt(bytes, bit + static_cast<std::size_t>(i)) != want)
            FlipBit(bytes, bit + static_cast<std::size_t>(i));
    }
}

// Fields of the first block of a stream, as bit offsets.
inline constexpr std::size_t kBlockCrcBit = 32 + 48;
inline constexpr std::size_t kRandomisedBit = kBlockCrcBit + 32;
inline constexpr std::size_t kOrigPtrBit = kRandomisedBit + 1;
inline constexpr std::size_t kSymbolMapBit = kOrigPtrBit + 24;

// The bit offset of the number of tables in the first block of `stream`.
inline std::size_t GroupsBit(const std::string& stream) {
    const std::uint64_t ranges = BitsAt(stream, kSymbolMapBit, 16);
    return kSymbolMapBit + 16 + 16 * static_cast<std::size_t>(__builtin_popcountll(ranges));
}

// The bit offset of the end-of-stream magic of a stream that ends `stream`.
inline std::size_t EndMagicBit(const std::string& stream) {
    for (std::size_t padding = 0; padding < 8; ++padding) {
        const std::size_t bit = stream.size() * 8 - padding - bzip2::kMagicBits - bzip2::kCrcBits;
        if (BitsAt(stream, bit, bzip2::kMagicBits) == bzip2::kEndMagic) return bit;
    }
    ADD_FAILURE() << "no end-of-stream magic";
    return 0;
}

}  // namespace decoder_testing
