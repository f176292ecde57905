// The scan for block and end-of-stream magics against a plain one that tries every bit offset.
#include "bzip2/markers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using bzip2::Marker;

void PutBits(std::string& bytes, std::uint64_t bit, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i, ++bit) {
        const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        auto byte = static_cast<unsigned char>(bytes[bit / 8]);
        byte = (value >> (count - 1 - i) & 1) != 0 ? byte | mask : byte & ~mask;
        bytes[bit / 8] = static_cast<char>(byte);
    }
}

std::uint64_t BitsAt(const std::string& bytes, std::uint64_t bit, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++bit)
        value = value << 1 | (static_cast<unsigned>(static_cast<unsigned char>(bytes[bit / 8])) >> (7 - bit % 8) & 1u);
    return value;
}

// Every magic with its first bit in bytes [0, scanBytes) and all of it in bytes [0, size).
std::vector<std::pair<std::uint64_t, bool>> PlainScan(const std::string& bytes, std::size_t size,
                                                      std::size_t scanBytes) {
    std::vector<std::pair<std::uint64_t, bool>> found;
    for (std::uint64_t bit = 0; bit < scanBytes * 8 && bit + 48 <= size * 8; ++bit) {
        const std::uint64_t value = BitsAt(bytes, bit, 48);
        if (value == bzip2::kBlockMagic || value == bzip2::kEndMagic)
            found.emplace_back(bit, value == bzip2::kEndMagic);
    }
    return found;
}

// FindMarkers over `bytes` in chunks of `chunk` bytes, each with 6 bytes of the next, as a reader
// of a file in pieces calls it.
std::vector<std::pair<std::uint64_t, bool>> ChunkedScan(const std::string& bytes,
                                                        std::size_t chunk) {
    std::vector<std::pair<std::uint64_t, bool>> found;
    std::vector<Marker> out(1000);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t scan = std::min(chunk, bytes.size() - at);
        const std::size_t size = std::min(scan + 6, bytes.size() - at);
        const std::size_t n =
            bzip2::FindMarkers(data + at, size, scan, at * 8, out.data(), out.size());
        EXPECT_LE(n, out.size());
        for (std::size_t i = 0; i < n; ++i) found.emplace_back(out[i].bit, out[i].end);
    }
    return found;
}

// Random bytes with magics of both kinds at every bit offset, back to back, overlapping partial
// copies of each other (a magic's first 47 bits, then a whole one; the end of one magic where the
// next begins), scanned whole and in chunks of many sizes: exactly what the plain scan finds.
TEST(Markers, EveryMagicAtEveryBitOffsetOnceInOrderWholeOrInChunks) {
    std::string bytes = fixture::Pseudorandom(20000, 3);
    std::uint64_t bit = 100;
    std::vector<std::pair<std::uint64_t, bool>> expected;
    for (unsigned shift = 0; shift < 8; ++shift) {
        for (const bool end : {false, true}) {
            const std::uint64_t magic = end ? bzip2::kEndMagic : bzip2::kBlockMagic;
            bit = (bit + 700) / 8 * 8 + shift;
            PutBits(bytes, bit, magic, 48);
            expected.emplace_back(bit, end);
            // Back to back with the other kind, then a partial copy and a whole one.
            PutBits(bytes, bit + 48, end ? bzip2::kBlockMagic : bzip2::kEndMagic, 48);
            expected.emplace_back(bit + 48, !end);
            PutBits(bytes, bit + 96, magic >> 1, 47);
            PutBits(bytes, bit + 143, magic, 48);
            expected.emplace_back(bit + 143, end);
        }
    }
    // The placed ones, and those that the placing made (the end magic's first 47 bits and the
    // first bit of the next one spell it once more, as its last bit is 0).
    const std::vector<std::pair<std::uint64_t, bool>> all =
        PlainScan(bytes, bytes.size(), bytes.size());
    for (const auto& placed : expected)
        EXPECT_NE(std::find(all.begin(), all.end(), placed), all.end());
    EXPECT_EQ(all.size(), expected.size() + 8);
    expected = all;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::vector<Marker> out(100);
    const std::size_t n =
        bzip2::FindMarkers(data, bytes.size(), bytes.size(), 0, out.data(), out.size());
    ASSERT_EQ(n, expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i].bit, expected[i].first);
        EXPECT_EQ(out[i].end, expected[i].second);
    }
    for (const std::size_t chunk : {1u, 2u, 5u, 6u, 7u, 8u, 13u, 100u, 4096u, 65536u}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(ChunkedScan(bytes, chunk), expected);
    }
}

// A magic is reported only when all of its bits are there, and only once its first bit lies in
// the bytes to scan; its offset is counted from firstBit.
TEST(Markers, OnlyWholeMagicsStartingInTheScannedBytes) {
    for (unsigned shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        std::string bytes(40, '\0');
        PutBits(bytes, 8 * 10 + shift, bzip2::kBlockMagic, 48);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        Marker out[4];
        const std::size_t last = 10 + 6 + (shift > 0 ? 1 : 0);  // bytes up to its last bit
        for (std::size_t size = 0; size <= bytes.size(); ++size) {
            const std::size_t n = bzip2::FindMarkers(data, size, size, 1000, out, 4);
            EXPECT_EQ(n, size >= last ? 1u : 0u) << size;
            if (n == 1) {
                EXPECT_EQ(out[0].bit, 1000 + 8 * 10 + shift);
            }
        }
        EXPECT_EQ(bzip2::FindMarkers(data, bytes.size(), 10, 0, out, 4), 0u);
        EXPECT_EQ(bzip2::FindMarkers(data, bytes.size(), 11, 0, out, 4), 1u);
        EXPECT_EQ(bzip2::FindMarkers(data + 11, bytes.size() - 11, bytes.size() - 11, 0, out, 4),
                  0u);
    }
}

TEST(Markers, RandomBytesHoldNone) {
    const std::string bytes = fixture::Pseudorandom(1 << 20, 11);
    Marker out[4];
    EXPECT_EQ(bzip2::FindMarkers(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                 bytes.size(), 0, out, 4),
              0u);
    EXPECT_TRUE(PlainScan(bytes, 100000, 100000).empty());
}

// More magics than room: room + 1, and the first `room` of them written.
TEST(Markers, MoreThanRoom) {
    std::string bytes(200, '\0');
    for (std::uint64_t i = 0; i < 10; ++i) PutBits(bytes, 3 + 100 * i, bzip2::kEndMagic, 48);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (const std::size_t room : {0u, 1u, 3u, 9u, 10u, 11u}) {
        SCOPED_TRACE(room);
        std::vector<Marker> out(room + 1, Marker{999999, false});
        const std::size_t n =
            bzip2::FindMarkers(data, bytes.size(), bytes.size(), 0, out.data(), room);
        EXPECT_EQ(n, room < 10 ? room + 1 : 10);
        for (std::size_t i = 0; i < std::min<std::size_t>(room, 10); ++i) {
            EXPECT_EQ(out[i].bit, 3 + 100 * i);
            EXPECT_TRUE(out[i].end);
        }
        EXPECT_EQ(out[room].bit, 999999u);  // nothing beyond the room
    }
}

// In real streams: the magics of every block and stream end, and those inside a block's bits.
TEST(Markers, FindsTheBlocksOfStreamsAndMagicsInsideThem) {
    std::vector<std::vector<std::string>> streams(2);
    for (std::uint32_t i = 0; i < 12; ++i)
        streams[i % 2].push_back(fixture::Pseudorandom(3000 + i * 50, i));
    const fixture::BlockLayout layout = fixture::Concatenate(
        {fixture::SplicedStreams(streams, 1), fixture::StreamWithFalseMagic(bzip2::kEndMagic, 5)});
    std::vector<std::pair<std::uint64_t, bool>> expected;
    for (const std::uint64_t bit : layout.blockBits) expected.emplace_back(bit, false);
    for (const std::uint64_t bit : layout.endBits) expected.emplace_back(bit, true);
    for (const std::uint64_t bit : layout.falseBits) expected.emplace_back(bit, true);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ChunkedScan(layout.file, 4096), expected);
    EXPECT_EQ(ChunkedScan(layout.file, 777), expected);
}

}  // namespace
