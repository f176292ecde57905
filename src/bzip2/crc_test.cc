#include "bzip2/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The check value of this CRC (CRC-32/BZIP2) is 0xFC891918; every split of the input, whatever
// its alignment to the eight-byte steps, gives the same.
TEST(Crc, CheckValueInAnyPieces) {
    const std::string check = "123456789";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(check.data());
    for (std::size_t split = 0; split <= check.size(); ++split) {
        std::uint32_t crc = bzip2::CrcUpdate(bzip2::kCrcInitial, bytes, split);
        crc = bzip2::CrcUpdate(crc, bytes + split, check.size() - split);
        EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xFC891918u);
    }
}

}  // namespace
