// The chained walk of the inverse BWT against the plain walk, one step at a time.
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
    for (const char c : last) ++block.counts[static_cast<unsigned char>(c)];
    std::copy(last.begin(), last.end(), bzip2::BlockBytes(memory));
    Walked walked;
    walked.accepted = bzip2::InverseBwt(memory, block);
    for (std::size_t i = 0; walked.accepted && i < memory.chunks; ++i) {
        const std::uint32_t chunk = memory.order[i];
        walked.bytes.append(reinterpret_cast<const char*>(bzip2::ChunkData(memory, chunk)),
                            memory.chunkFill[chunk]);
    }
    return walked;
}

// The plain walk from origPtr, n steps, as a decoder without chains does it; and whether T is one
// cycle.
Walked PlainWalk(const std::string& last, std::uint32_t origPtr) {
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
    Walked walked;
    std::uint32_t p = origPtr;
    for (std::size_t i = 0; i < n; ++i) {
        walked.bytes += first[p];
        p = t[p];
        if (p == origPtr && i + 1 < n) return walked;  // a shorter cycle
    }
    walked.accepted = p == origPtr;
    return walked;
}

TEST(InverseBwt, ChainsGiveThePlainWalksBytesOrRefuseASplitCycle) {
    bzip2::BwtMemory memory;
    ASSERT_TRUE(bzip2::ReserveBwt(memory, 900000));
    std::uint32_t seed = 1;
    int accepted = 0;
    for (const std::size_t n : {1u, 2u, 3u, 17u, 1000u, 5000u, 70000u, 300000u, 900000u}) {
        for (int round = 0; round < 6; ++round) {
            std::string last(n, '\0');
            const unsigned values = round % 2 == 0 ? 256 : 3;  // many values, or long runs
            for (char& c : last) {
                seed = seed * 1103515245u + 12345u;
                c = static_cast<char>((seed >> 16) % values);
            }
            seed = seed * 1103515245u + 12345u;
            const auto origPtr = static_cast<std::uint32_t>((seed >> 8) % n);
            SCOPED_TRACE(testing::Message() << n << " bytes, round " << round);
            const Walked plain = PlainWalk(last, origPtr);
            const Walked chained = Walk(memory, last, origPtr);
            EXPECT_EQ(chained.accepted, plain.accepted);
            if (plain.accepted) {
                ++accepted;
                EXPECT_TRUE(chained.bytes == plain.bytes);
            }
        }
    }
    EXPECT_GT(accepted, 0);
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
