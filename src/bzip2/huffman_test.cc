// Canonical Huffman tables: complete codes only, codes of every length decoded.
#include "bzip2/huffman.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

TEST(Huffman, OnlyCompleteCodesMakeATable) {
    auto table = std::make_unique<bzip2::HuffmanTable>();
    const std::vector<std::vector<std::uint8_t>> complete = {
        {1, 2, 2}, {2, 2, 2, 2}, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                  12, 13, 14, 15, 16, 17, 18, 19, 20, 20}};
    for (const auto& lengths : complete) {
        EXPECT_TRUE(bzip2::BuildTable(*table, lengths.data(), static_cast<int>(lengths.size())));
    }
    const std::vector<std::vector<std::uint8_t>> other = {
        {2, 2, 2}, {1, 1, 2}, {3, 3, 3, 3, 3}, {20, 20, 20}, std::vector<std::uint8_t>(258, 8)};
    for (const auto& lengths : other) {
        EXPECT_FALSE(bzip2::BuildTable(*table, lengths.data(), static_cast<int>(lengths.size())));
    }
}

// Every symbol of a code with lengths 1 to 20 (symbol s has length s + 1, the last two 20),
// written as its canonical code and decoded back, also across the table's 10 bits.
TEST(Huffman, DecodesCodesOfEveryLength) {
    std::vector<std::uint8_t> lengths;
    for (std::uint8_t length = 1; length <= 20; ++length) lengths.push_back(length);
    lengths.push_back(20);
    auto table = std::make_unique<bzip2::HuffmanTable>();
    ASSERT_TRUE(bzip2::BuildTable(*table, lengths.data(), static_cast<int>(lengths.size())));
    // Canonical codes: symbol s < 20 is s ones and a zero; the last is twenty ones.
    for (unsigned symbol = 0; symbol < lengths.size(); ++symbol) {
        const unsigned length = lengths[symbol];
        std::uint64_t code = symbol < 20 ? ((1ull << symbol) - 1) << 1 : (1ull << 20) - 1;
        std::uint8_t bytes[16 + bzip2::kPaddingBytes] = {};
        // The code at bit 3 of the input, after three bits of another symbol.
        const std::uint64_t stream = (0b101ull << 61) | (code << (61 - length));
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(stream >> (56 - 8 * i));
        bzip2::BitInput in;
        bzip2::Source source;
        source.data = bytes;
        source.size = 16;
        ASSERT_TRUE(bzip2::StartInput(in, source, 0, 3));
        bzip2::Refill(in);
        EXPECT_EQ(bzip2::DecodeSymbol(*table, in), symbol);
        EXPECT_EQ(bzip2::BitPosition(in), 3 + length);
    }
}

}  // namespace
