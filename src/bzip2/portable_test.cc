// The portable forms of the code that uses SSE2 or the host's byte order, against the fast forms
// (a host without SSE2, or of the other byte order, takes the portable ones; a build with
// VELMAROD_BZIP2_PORTABLE defined takes them everywhere, and runs the decoder's tests with them).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bzip2/bit_input.h"
#include "bzip2/move_to_front.h"

namespace {

TEST(Portable, MoveToFrontAtEveryPosition) {
    std::uint32_t seed = 9;
    std::uint8_t fast[256 + 16];
    std::uint8_t plain[256 + 16];
    for (int i = 0; i < 256 + 16; ++i) fast[i] = plain[i] = static_cast<std::uint8_t>(255 - i);
    for (int round = 0; round < 20000; ++round) {
        seed = seed * 1103515245u + 12345u;
        const unsigned position =
            round < 256 ? static_cast<unsigned>(round) : (seed >> 16) % (round % 2 == 0 ? 16 : 256);
        ASSERT_EQ(bzip2::MoveToFront(fast, position), bzip2::MoveToFrontPortable(plain, position));
        ASSERT_TRUE(std::equal(fast, fast + 256, plain)) << round;
    }
}

TEST(Portable, FillRunAndBigEndianLoads) {
    std::uint8_t out[64 + 16];
    for (std::size_t count = 1; count <= 64; ++count) {
        std::fill(out, out + sizeof out, 0);
        bzip2::FillRun(out + 3, 0xA5, count);
        for (std::size_t i = 3; i < 3 + count; ++i) ASSERT_EQ(out[i], 0xA5) << count;
        ASSERT_EQ(out[2], 0);
    }
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(0x10 * i + 1);
    for (int at = 0; at < 8; ++at) {
        EXPECT_EQ(bzip2::LoadBigEndian64(bytes + at), bzip2::LoadBigEndian64Bytes(bytes + at));
    }
    EXPECT_EQ(bzip2::LoadBigEndian64Bytes(bytes), 0x0111213141516171u);
}

}  // namespace
