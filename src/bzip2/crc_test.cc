#include "bzip2/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// The check value of this CRC (CRC-32/BZIP2) is 0xFC891918; every split of the input, whatever
// its alignment to the sixteen-byte steps, gives the same.
TEST(Crc, CheckValueInAnyPieces) {
    const std::string check = "123456789";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(check.data());
    for (std::size_t split = 0; split <= check.size(); ++split) {
        std::uint32_t crc = bzip2::CrcUpdate(bzip2::kCrcInitial, bytes, split);
        crc = bzip2::CrcUpdate(crc, bytes + split, check.size() - split);
        EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xFC891918u);
    }
}

// The CRC bit by bit, as its definition reads.
std::uint32_t PlainCrc(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= std::uint32_t{static_cast<unsigned char>(c)} << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// Longer inputs, through the sixteen-byte steps and the bytes behind them, in two pieces split
// anywhere within the first 40 bytes.
TEST(Crc, LongerInputsAsTheDefinitionReads) {
    std::string bytes;
    std::uint32_t seed = 5;
    for (int i = 0; i < 70001; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes += static_cast<char>(seed >> 24);
    }
    for (const std::size_t size :
         {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{33}, std::size_t{63},
          std::size_t{64}, std::size_t{65}, std::size_t{80}, std::size_t{100}, std::size_t{1000},
          std::size_t{70001}}) {
        const std::string input = bytes.substr(0, size);
        const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
        for (std::size_t split = 0; split <= std::min<std::size_t>(size, 40); ++split) {
            SCOPED_TRACE(testing::Message() << size << " bytes, split at " << split);
            std::uint32_t crc = bzip2::CrcUpdate(bzip2::kCrcInitial, data, split);
            crc = bzip2::CrcUpdate(crc, data + split, size - split);
            EXPECT_EQ(crc ^ 0xFFFFFFFFu, PlainCrc(input));
        }
    }
}

}  // namespace
