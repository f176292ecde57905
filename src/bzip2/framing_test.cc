#include "bzip2/framing.h"

#include <gtest/gtest.h>

#include <string>

#include "bzip2/markers.h"
#include "fixture.h"

namespace {

// The first 4 bytes of `header` as bits, the first most significant.
std::uint32_t Bits(const char* header) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | static_cast<unsigned char>(header[i]);
    return bits;
}

// A stream header gives its block size; anything else, none.
TEST(Framing, StreamHeaderLevel) {
    EXPECT_EQ(bzip2::StreamHeaderLevel(Bits("BZh1")), 1);
    EXPECT_EQ(bzip2::StreamHeaderLevel(Bits("BZh9")), 9);
    for (const char* other : {"BZh0", "BZh:", "BZha", "BZi9", "bZh9", "AZh9", "\0\0\0\0"}) {
        EXPECT_EQ(bzip2::StreamHeaderLevel(Bits(other)), 0) << other;
    }
    EXPECT_EQ(bzip2::StreamHeaderEndBit(0), 32u);
}

// In streams that libbzip2 writes, whatever bit their end magic lies at, the record behind it
// ends where the file does, with as many padding bits as it says; the first block's magic lies
// right behind the stream header.
TEST(Framing, StreamEndsWhereLibbzip2sDo) {
    for (std::size_t size = 0; size < 40; ++size) {
        SCOPED_TRACE(testing::Message() << size << " bytes");
        const std::string stream = fixture::Compress(fixture::Pseudorandom(size, 7));
        bzip2::Marker found[4];
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
        const std::size_t count =
            bzip2::FindMarkers(bytes, stream.size(), stream.size(), 0, found, 4);
        ASSERT_EQ(count, size == 0 ? 1u : 2u);
        const bzip2::Marker& end = found[count - 1];
        ASSERT_TRUE(end.end);
        EXPECT_EQ(bzip2::StreamEndByte(end.bit), stream.size());
        EXPECT_EQ(bzip2::StreamEndPaddingBits(end.bit),
                  stream.size() * 8 - bzip2::CrcBit(end.bit) - bzip2::kCrcBits);
        if (size > 0) {
            EXPECT_EQ(found[0].bit, bzip2::StreamHeaderEndBit(0));
        }
    }
}

}  // namespace
