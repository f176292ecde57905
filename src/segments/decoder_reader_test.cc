#include "segments/decoder_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

std::string NoiseBytes(std::size_t count) { return fixture::Pseudorandom(count, 12345); }

// Reads on across the streams of the segment up to the end of its file; returns every byte
// delivered.
std::string ReadToFileEnd(DecoderReader& reader) {
    std::string delivered;
    std::vector<unsigned char> buffer(70000);
    for (;;) {
        const ReadResult read = ReadBytes(reader, buffer.data(), static_cast<int>(buffer.size()));
        delivered.append(reinterpret_cast<const char*>(buffer.data()),
                         static_cast<std::size_t>(read.count));
        if (read.end == ReadEnd::kMore) continue;
        if (read.end != ReadEnd::kStreamEnd || GoOnToNextStream(reader) != NextStream::kOpened) {
            ADD_FAILURE() << "a read failed";
            return delivered;
        }
        if (!MoreInputSeen(reader)) return delivered;
    }
}

// Our decoder, kept between two reads: the rest of the block at hand is held when it fits the
// limit, and otherwise the segment is kept at the block's start, which the next decoder decodes
// once more, dropping what was read of it. Either way the next decoder goes on with the very next
// byte. The first stream's blocks (block size 1, bytes without runs) hold 99 981 bytes each.
TEST(DecoderReader, KeepsTheRestOfABlockOrItsStart) {
    const std::string first = NoiseBytes(250000);
    const std::string second = NoiseBytes(3000).substr(1000);
    const std::string data = first + second;
    constexpr std::size_t kBlock = 99981;
    struct Case {
        const char* what;
        std::size_t read;   // bytes read before the segment is kept (over a stream's end too)
        std::size_t limit;  // the most bytes of the block held
        std::size_t held;   // the bytes held then
    };
    const Case cases[] = {
        {"nothing read yet", 0, 0, 0},
        {"a few bytes, the rest held", 10, 1 << 20, kBlock - 10},
        {"a few bytes, the rest exactly at the limit", 10, kBlock - 10, kBlock - 10},
        {"a few bytes, the rest one over the limit", 10, kBlock - 11, 0},
        {"a few bytes, no room", 10, 0, 0},
        {"a whole block, the next one started", kBlock, 0, 0},
        {"into the second block", kBlock + 50000, 0, 0},
        {"into the second block, its rest held", kBlock + 50000, 1 << 20, kBlock - 50000},
        {"into the last block", 2 * kBlock + 7, 0, 0},
        {"into the second stream", first.size() + 5, 0, 0},
        {"into the second stream, its rest held", first.size() + 5, 1 << 20, second.size() - 5},
    };
    fixture::TempDir dir;
    const std::string name = (dir.path / "x001.bz2").string();
    fixture::WriteFile(name, fixture::Compress(first) + fixture::Compress(second));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderReader reader;
        bzip2::Decoder reading;
        ASSERT_TRUE(OpenDecoderReader(reader, name, reading));
        std::string delivered;
        std::vector<unsigned char> buffer(c.read + 1);
        while (delivered.size() < c.read) {
            const std::size_t wanted = std::min(c.read, first.size()) - delivered.size();
            const ReadResult read =
                ReadBytes(reader, buffer.data(),
                          static_cast<int>(wanted > 0 ? wanted : c.read - first.size()));
            delivered.append(reinterpret_cast<const char*>(buffer.data()),
                             static_cast<std::size_t>(read.count));
            if (read.end == ReadEnd::kStreamEnd) {
                ASSERT_EQ(GoOnToNextStream(reader), NextStream::kOpened);
            } else {
                ASSERT_EQ(read.end, ReadEnd::kMore);
            }
        }
        ASSERT_EQ(delivered, data.substr(0, c.read));

        HeldBytes held;
        ASSERT_TRUE(TakeRestOfBlock(reader, held, c.limit));
        EXPECT_EQ(held.size, c.held);
        EXPECT_EQ(reader.decoder, nullptr);
        bzip2::Decoder goingOn;
        LendDecoder(reader, goingOn);
        const std::string rest = ReadToFileEnd(reader);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data), held.size) + rest,
                  data.substr(c.read));
    }
}

}  // namespace
