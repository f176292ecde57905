// The chained walk of the inverse BWT against the plain walk, one step at a time, as libbzip2
// walks: n steps from origPtr, whether T is one cycle or several.
#include "bzip2/inverse_bwt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Walked {
    bool accepted = false;
    std::string bytes;
};

Walked Walk(bzip2::BwtMemory& memory, const std::string& last, std::uint32_t origPtr) {
    bzip2::Block block;
    block.size = last.size();
    block.origPtr = origPtr;
    std::copy(last.begin(), last.end(), bzip2::BlockBytes(memory));
    bzip2::CountBytes(bzip2::BlockBytes(memory), block);
    Walked walked;
    walked.accepted = bzip2::InverseBwt(memory, block);
    // The chunks in order, from the first again after the last, up to the block's bytes.
    for (std::size_t i = 0; walked.accepted && walked.bytes.size() < memory.size; ++i) {
        const std::uint32_t chunk = memory.order[i % memory.chunks];
        walked.bytes.append(reinterpret_cast<const char*>(bzip2::ChunkData(memory, chunk)),
                            memory.chunkFill[chunk]);
    }
    walked.bytes.resize(std::min(walked.bytes.size(), memory.size));
    return walked;
}

// The plain walk from origPtr, n steps, as libbzip2 does it.
std::string PlainWalk(const std::string& last, std::uint32_t origPtr) {
    const std::size_t n = last.size();
    std::vector<std::uint32_t> start(257, 0);
    for (const char c : last) ++start[static_cast<unsigned char>(c) + 1u];
    for (std::size_t c = 1; c <= 256; ++c) start[c] += start[c - 1];
    std::vector<std::uint32_t> t(n);
    for (std::size_t i = 0; i < n; ++i)
        t[start[static_cast<unsigned char>(last[i])]++] = static_cast<std::uint32_t>(i);
    // F[p] is the byte whose bucket holds position p.
    std::string first = last;
    std::sort(first.begin(), first.end(), [](char a, char b) {
        return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    });
    std::string bytes;
    std::uint32_t p = origPtr;
    for (std::size_t i = 0; i < n; ++i) {
        bytes += first[p];
        p = t[p];
    }
    return bytes;
}

// Whether the plain walk's T is one cycle through all n positions.
bool OneCycle(const std::string& last, std::uint32_t origPtr) {
    std::vector<std::uint32_t> start(257, 0);
    for (const char c : last) ++start[static_cast<unsigned char>(c) + 1u];
    for (std::size_t c = 1; c <= 256; ++c) start[c] += start[c - 1];
    std::vector<std::uint32_t> t(last.size());
    for (std::size_t i = 0; i < last.size(); ++i)
        t[start[static_cast<unsigned char>(last[i])]++] = static_cast<std::uint32_t>(i);
    std::size_t length = 1;
    for (std::uint32_t p = t[origPtr]; p != origPtr; p = t[p]) ++length;
    return length == last.size();
}

// Random blocks: nearly all of them have a T of several cycles; with many values, or long runs.
TEST(InverseBwt, ChainsGiveThePlainWalksBytes) {
    bzip2::BwtMemory memory;
    ASSERT_TRUE(bzip2::ReserveBwt(memory, 900000));
    std::uint32_t seed = 1;
    int severalCycles = 0;
    for (const std::size_t n : {1u, 2u, 3u, 17u, 1000u, 5000u, 70000u, 300000u, 900000u}) {
        for (int round = 0; round < 6; ++round) {
            std::string last(n, '\0');
            const unsigned values = round % 2 == 0 ? 256 : 3;
            for (char& c : last) {
                seed = seed * 1103515245u + 12345u;
                c = static_cast<char>((seed >> 16) % values);
            }
            seed = seed * 1103515245u + 12345u;
            const auto origPtr = static_cast<std::uint32_t>((seed >> 8) % n);
            SCOPED_TRACE(testing::Message() << n << " bytes, round " << round);
            severalCycles += OneCycle(last, origPtr) ? 0 : 1;
            const Walked chained = Walk(memory, last, origPtr);
            EXPECT_TRUE(chained.accepted);
            EXPECT_TRUE(chained.bytes == PlainWalk(last, origPtr));
        }
    }
    EXPECT_GT(severalCycles, 10);
}

// Blocks that repeat exactly, as a compressor writes them for "aaa" or a period of a few bytes
// over a whole block: T is many short cycles, and the output origPtr's cycle again and again. Some
// of them cross the chain starts, some lie between two; origPtr on every position of a period.
TEST(InverseBwt, ARepeatedBlockIsOrigPtrsCycleRepeated) {
    bzip2::BwtMemory memory;
    ASSERT_TRUE(bzip2::ReserveBwt(memory, 900000));
    for (const std::string period : {"a", "ab", "abc", "abcab", "xyzzy"}) {
        for (const std::size_t repeats :
             {std::size_t{1}, std::size_t{3}, std::size_t{5000}, 899999 / period.size()}) {
            // The BWT of the period repeated: the rotations sort as those of the period, each
            // `repeats` times in a row.
            const std::string twice = period + period;
            const std::size_t p = period.size();
            std::vector<std::uint32_t> rotations(p);
            for (std::uint32_t i = 0; i < p; ++i) rotations[i] = i;
            std::sort(rotations.begin(), rotations.end(), [&](std::uint32_t a, std::uint32_t b) {
                return twice.compare(a, p, twice, b, p) < 0;
            });
            std::string last;
            for (const std::uint32_t r : rotations) last += std::string(repeats, twice[r + p - 1]);
            for (std::uint32_t origPtr = 0;
                 origPtr < std::min<std::size_t>(last.size(), 2 * repeats + 1);
                 origPtr += static_cast<std::uint32_t>(repeats > 4 ? repeats / 2 : 1)) {
                SCOPED_TRACE(testing::Message()
                             << period << " x " << repeats << ", origPtr " << origPtr);
                const Walked chained = Walk(memory, last, origPtr);
                EXPECT_TRUE(chained.accepted);
                EXPECT_TRUE(chained.bytes == PlainWalk(last, origPtr));
            }
        }
    }
}

// A permutation of one cycle: the block's bytes of a real BWT ("banana" has "annb$aa" with a
// unique end byte), walked with chains of every length.
TEST(InverseBwt, OneCycleThroughEveryPosition) {
    bzip2::BwtMemory memory;
    ASSERT_TRUE(bzip2::ReserveBwt(memory, 100000));
    std::string text;
    for (int i = 0; i < 99999; ++i) text += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    text += '\0';  // smaller than every other byte: the rotations sort as the suffixes do
    // The BWT of `text` by sorting its suffixes (unique thanks to the end byte).
    std::vector<std::uint32_t> suffixes(text.size());
    for (std::uint32_t i = 0; i < suffixes.size(); ++i) suffixes[i] = i;
    std::sort(suffixes.begin(), suffixes.end(), [&](std::uint32_t a, std::uint32_t b) {
        return text.compare(a, std::string::npos, text, b, std::string::npos) < 0;
    });
    std::string last;
    std::uint32_t origPtr = 0;
    for (std::uint32_t i = 0; i < suffixes.size(); ++i) {
        if (suffixes[i] == 0) origPtr = i;
        last += text[(suffixes[i] + text.size() - 1) % text.size()];
    }
    const Walked walked = Walk(memory, last, origPtr);
    EXPECT_TRUE(walked.accepted);
    EXPECT_TRUE(walked.bytes == text);
}

}  // namespace
