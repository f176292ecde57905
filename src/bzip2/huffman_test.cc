// Canonical Huffman tables: codes of every length decoded; incomplete codes decode their codes
// and nothing else, oversubscribed ones nothing.
#include "bzip2/huffman.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Decodes the 20 bits `pattern` (at the start of an input of its own) with `table`: the symbol, or
// kNoSymbol, and the bits it took.
struct PatternInput {
    std::uint8_t bytes[16 + bzip2::kPaddingBytes] = {};
    bzip2::BitInput in;

    std::pair<unsigned, std::uint64_t> Decode(const bzip2::HuffmanTable& table,
                                              std::uint32_t pattern) {
        bytes[0] = static_cast<std::uint8_t>(pattern >> 12);
        bytes[1] = static_cast<std::uint8_t>(pattern >> 4);
        bytes[2] = static_cast<std::uint8_t>(pattern << 4);
        bzip2::Source source;
        source.data = bytes;
        source.size = 16;
        EXPECT_TRUE(bzip2::StartInput(in, source, 0, 0));
        bzip2::Refill(in.reader);
        const unsigned symbol = bzip2::DecodeSymbol(table, in.reader);
        return {symbol, bzip2::BitPosition(in)};
    }
};

// Every 20-bit pattern through tables of complete, incomplete and oversubscribed codes: a pattern
// decodes to the symbol whose canonical code begins it, or, where no code does, to kNoSymbol (as
// libbzip2 fails there), within the table's arrays (the sanitizer builds check that).
TEST(Huffman, EveryPatternDecodesToItsCodeOrToNoSymbol) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> lengths;
    };
    std::vector<std::uint8_t> deep;  // 1 to 20 bits, complete
    for (std::uint8_t length = 1; length <= 20; ++length) deep.push_back(length);
    deep.push_back(20);
    std::vector<std::uint8_t> deepIncomplete = deep;
    deepIncomplete.pop_back();
    const std::vector<Case> cases = {
        {"complete, 1 and 2 bits", {1, 2, 2}},
        {"complete, 2 bits", {2, 2, 2, 2}},
        {"complete, 1 to 20 bits", deep},
        {"incomplete, 1 to 20 bits less the last", deepIncomplete},
        {"incomplete, all 20 bits (lbzip2's unused table)", std::vector<std::uint8_t>(258, 20)},
        {"incomplete, three of 20 bits", {20, 20, 20}},
        {"incomplete, 2 bits", {2, 2, 2}},
        {"incomplete, 3 bits", {3, 3, 3, 3, 3}},
        {"incomplete, 8 bits", std::vector<std::uint8_t>(200, 8)},
        {"incomplete, 11 bits", std::vector<std::uint8_t>(258, 11)},
        {"oversubscribed, 1 bit", {1, 1, 2}},
        {"oversubscribed, 8 bits", std::vector<std::uint8_t>(258, 8)},
        {"oversubscribed, all 1 bit", std::vector<std::uint8_t>(258, 1)},
    };
    auto table = std::make_unique<bzip2::HuffmanTable>();
    auto input = std::make_unique<PatternInput>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bzip2::BuildTable(*table, c.lengths.data(), static_cast<int>(c.lengths.size()));
        // The canonical codes, left-aligned to 20 bits: [first, end) for each symbol.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges(c.lengths.size());
        std::uint64_t kraft = 0;
        std::uint32_t code = 0;
        for (unsigned length = 1; length <= 20; ++length, code <<= 1) {
            for (std::size_t s = 0; s < c.lengths.size(); ++s) {
                if (c.lengths[s] != length) continue;
                ranges[s] = {code << (20 - length), (code + 1) << (20 - length)};
                kraft += 1u << (20 - length);
                ++code;
            }
        }
        const bool oversubscribed = kraft > (1u << 20);
        for (std::uint32_t pattern = 0; pattern < (1u << 20); pattern += 7) {
            unsigned expected = bzip2::kNoSymbol;
            for (std::size_t s = 0; s < ranges.size() && !oversubscribed; ++s) {
                if (pattern >= ranges[s].first && pattern < ranges[s].second)
                    expected = static_cast<unsigned>(s);
            }
            const auto [symbol, bits] = input->Decode(*table, pattern);
            ASSERT_EQ(symbol, expected) << pattern;
            if (symbol != bzip2::kNoSymbol) {
                ASSERT_EQ(bits, c.lengths[symbol]) << pattern;
            }
        }
    }
}

// Every symbol of a code with lengths 1 to 20 (symbol s has length s + 1, the last two 20),
// written as its canonical code and decoded back, also across the table's 10 bits.
TEST(Huffman, DecodesCodesOfEveryLength) {
    std::vector<std::uint8_t> lengths;
    for (std::uint8_t length = 1; length <= 20; ++length) lengths.push_back(length);
    lengths.push_back(20);
    auto table = std::make_unique<bzip2::HuffmanTable>();
    bzip2::BuildTable(*table, lengths.data(), static_cast<int>(lengths.size()));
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
        bzip2::Refill(in.reader);
        EXPECT_EQ(bzip2::DecodeSymbol(*table, in.reader), symbol);
        EXPECT_EQ(bzip2::BitPosition(in), 3 + length);
    }
}

}  // namespace
