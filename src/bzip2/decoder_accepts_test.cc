// Streams that our decoder must accept as libbzip2 does, though compressors write them rarely: an
// unused table of any code lengths, origPtr on each start of the inverse BWT's chains, selectors
// beyond the first 18002.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bzip2/decoder.h"
#include "bzip2/decoder_testing.h"
#include "bzip2/inverse_bwt.h"
#include "fixture.h"

namespace {

using namespace decoder_testing;

// A table that no selector names, as lbzip2 writes one, of every code length: complete or not,
// oversubscribed or not, libbzip2 never reads it, and neither may we refuse it.
TEST(DecoderAccepts, ATableThatNoSelectorNamesWhateverItsLengths) {
    const std::vector<Case> cases = {
        {"text over two blocks", Text(150000)},
        {"one byte value", std::string(5000, 'a')},
        {"image-like", ImageLike(300, 3)},
    };
    for (const Case& c : cases) {
        for (const int length : {1, 2, 5, 9, 10, 11, 19, 20}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << length << " bits");
            const std::string stream =
                fixture::WithUnusedTable(fixture::Compress(c.data, 1), length);
            ASSERT_TRUE(stream != fixture::Compress(c.data, 1)) << "six tables already";
            EXPECT_TRUE(fixture::Decompress(stream).sound);
            EXPECT_TRUE(Decode(stream).bytes == c.data);
            EXPECT_TRUE(CheckAgainstLibbzip2(stream));
        }
    }
}

// The rotations of `s`, sorted as the BWT sorts them: rotation r is s[r..] + s[..r].
std::vector<std::uint32_t> SortedRotations(const std::string& s) {
    const std::size_t n = s.size();
    std::vector<std::uint32_t> rotations(n);
    for (std::uint32_t i = 0; i < n; ++i) rotations[i] = i;
    std::sort(rotations.begin(), rotations.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t k = 0; k < n; ++k) {
            const auto x = static_cast<unsigned char>(s[(a + k) % n]);
            const auto y = static_cast<unsigned char>(s[(b + k) % n]);
            if (x != y) return x < y;
        }
        return false;
    });
    return rotations;
}

// The inverse BWT walks a block as chains that start at origPtr and at points spread over the
// block (bzip2::ChainStarts). A block whose origPtr falls on one of those points, or next to one,
// is a block like any other. The blocks here are all rotations of the same random bytes (no runs,
// so libbzip2's first stage leaves them alone): the same BWT, with origPtr the rank of the
// rotation chosen.
TEST(DecoderAccepts, OrigPtrOnEveryChainStartAndNextToIt) {
    for (const std::size_t n : {std::size_t{8192}, std::size_t{100000 - 19}}) {
        const std::string base = Pseudorandom(n, 77);
        const std::vector<std::uint32_t> rotations = SortedRotations(base);
        std::uint32_t starts[bzip2::kChains];
        const int chains = bzip2::ChainStarts(n, 0, starts);
        ASSERT_GE(chains, 3);
        std::vector<std::uint32_t> targets = {static_cast<std::uint32_t>(n - 1)};
        for (int k = 0; k < chains; ++k) {
            for (const std::uint32_t target : {starts[k] - 1, starts[k], starts[k] + 1}) {
                if (target < n) targets.push_back(target);
            }
        }
        for (const std::uint32_t origPtr : targets) {
            SCOPED_TRACE(testing::Message() << n << " bytes, origPtr " << origPtr);
            const std::uint32_t r = rotations[origPtr];
            const std::string data = base.substr(r) + base.substr(0, r);
            const std::string stream = fixture::Compress(data, 1);
            ASSERT_EQ(BitsAt(stream, kOrigPtrBit, 24), origPtr);
            const Decoded ours = Decode(stream);
            EXPECT_TRUE(ours.accepted);
            EXPECT_TRUE(ours.bytes == data);
            EXPECT_TRUE(CheckAgainstLibbzip2(stream));
        }
    }
}

// A stream whose first block holds `extra` more selectors than it uses (each the first table).
std::string WithExtraSelectors(const std::string& stream, std::uint32_t extra) {
    const std::size_t groupsBit = GroupsBit(stream);
    const auto groups = static_cast<unsigned>(BitsAt(stream, groupsBit, 3));
    const std::size_t countBit = groupsBit + 3;
    const auto count = static_cast<std::uint32_t>(BitsAt(stream, countBit, 15));
    std::size_t bit = countBit + 15;
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned j = 0;
        while (BitAt(stream, bit++)) EXPECT_LT(++j, groups);
    }
    // Bits: up to the count, the new count, the old selectors, zeros, the rest; then the end
    // marker's padding is made up anew.
    std::string bits;
    for (std::size_t b = 0; b < stream.size() * 8; ++b) bits += BitAt(stream, b) ? '1' : '0';
    std::string count15;
    for (int i = 14; i >= 0; --i) count15 += ((count + extra) >> i & 1) ? '1' : '0';
    const std::size_t end = EndMagicBit(stream) + 80;
    bits = bits.substr(0, countBit) + count15 + bits.substr(countBit + 15, bit - countBit - 15) +
           std::string(extra, '0') + bits.substr(bit, end - bit);
    bits.resize((bits.size() + 7) / 8 * 8, '0');
    std::string bytes(bits.size() / 8, '\0');
    for (std::size_t b = 0; b < bits.size(); ++b) {
        if (bits[b] == '1') FlipBit(bytes, b);
    }
    return bytes;
}

TEST(DecoderAccepts, SelectorsBeyondTheFirst18002AreReadAndIgnored) {
    const std::string data = Text(20000);
    const std::string stream = fixture::Compress(data, 1);
    for (const std::uint32_t extra : {1u, 100u, 18002u, 20000u}) {
        SCOPED_TRACE(extra);
        const std::string padded = WithExtraSelectors(stream, extra);
        EXPECT_TRUE(fixture::Decompress(padded).sound);
        EXPECT_TRUE(CheckAgainstLibbzip2(padded));
        EXPECT_TRUE(Decode(padded).bytes == data);
    }
}

}  // namespace
