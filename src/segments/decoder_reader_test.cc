#include "segments/decoder_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

std::string NoiseBytes(std::size_t count) { return fixture::Pseudorandom(count, 12345); }

// Decodes the file `name` with a decoder of its own from `from` to the file's end, across its
// streams, dropping the first `drop` bytes of the block that starts there, as the fast path's
// blocks go on from where the header stage left a segment; returns every byte handed out.
std::string DecodeFrom(const std::string& name, const bzip2::Position& from, std::uint64_t drop) {
    File file = OpenFile(name, "rb");
    EXPECT_TRUE(file);
    bzip2::Source source;
    source.fd = fileno(file.get());
    bzip2::Decoder decoder;
    bzip2::Start(decoder, source, from);
    std::string delivered;
    std::vector<std::uint8_t> buffer(70000);
    bzip2::Status status = bzip2::Status::kBlock;
    while ((status = bzip2::NextBlock(decoder)) == bzip2::Status::kBlock ||
           status == bzip2::Status::kStreamEnd) {
        if (status == bzip2::Status::kStreamEnd) continue;
        if (drop > 0) {
            EXPECT_EQ(bzip2::Drop(decoder, drop), bzip2::Status::kBlock);
            drop = 0;
        }
        std::size_t taken = 0;
        do {
            status = bzip2::Take(decoder, buffer.data(), buffer.size(), taken);
            delivered.append(reinterpret_cast<const char*>(buffer.data()), taken);
        } while (status == bzip2::Status::kBlock);
        if (status != bzip2::Status::kBlockEnd) break;
    }
    EXPECT_EQ(status, bzip2::Status::kEndOfInput);
    return delivered;
}

// Our decoder, taken back between two reads: the rest of the block at hand is held when it fits
// the limit, and otherwise the segment is kept at the block's start, with the count of its bytes
// read. Either way decoding from the place kept goes on with the very next byte, up to the file's
// end, a second stream included. The first stream's blocks (block size 1, bytes without runs) hold
// 99 981 bytes each.
TEST(DecoderReader, KeepsTheRestOfABlockOrItsStart) {
    const std::string first = NoiseBytes(250000);
    const std::string second = NoiseBytes(3000).substr(1000);
    const std::string data = first + second;
    constexpr std::size_t kBlock = 99981;
    struct Case {
        const char* what;
        std::size_t read;   // bytes read before the decoder is taken back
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
        {"into the last block, its rest held", 2 * kBlock + 7, 1 << 20,
         first.size() - 2 * kBlock - 7},
    };
    fixture::TempDir dir;
    const std::string name = (dir.path / "x001.bz2").string();
    fixture::WriteFile(name, fixture::Compress(first) + fixture::Compress(second));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderReader reader;
        bzip2::Decoder reading;
        ASSERT_TRUE(OpenDecoderReader(reader, name, reading));
        std::vector<unsigned char> buffer(c.read + 1);
        const ReadResult read = ReadBytes(reader, buffer.data(), static_cast<int>(c.read));
        ASSERT_EQ(read.end, ReadEnd::kMore);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()),
                              static_cast<std::size_t>(read.count)),
                  data.substr(0, c.read));

        HeldBytes held;
        ASSERT_TRUE(TakeRestOfBlock(reader, held, c.limit));
        EXPECT_EQ(held.size, c.held);
        EXPECT_EQ(reader.decoder, nullptr);
        EXPECT_EQ(ReadBytes(reader, buffer.data(), 1).end, ReadEnd::kFailed);
        const std::string rest = DecodeFrom(name, reader.resume, reader.dropAtResume);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data), held.size) + rest,
                  data.substr(c.read));
        FreeHeld(held);
    }
}

// The end of the file's first stream comes with the read that delivers its last byte, and every
// read of bytes after it ends there too: the reader does not go on into the second stream, and no
// block is left to take.
TEST(DecoderReader, StopsAtTheFirstStreamsEnd) {
    const std::string first = NoiseBytes(1000);
    fixture::TempDir dir;
    const std::string name = (dir.path / "x001.bz2").string();
    fixture::WriteFile(name, fixture::Compress(first) + fixture::Compress("more"));
    struct Case {
        const char* what;
        int n;  // the first read
        int count;
    };
    const Case cases[] = {
        {"a read up to its last byte", 1000, 1000},
        {"a read beyond it", 1200, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderReader reader;
        bzip2::Decoder reading;
        ASSERT_TRUE(OpenDecoderReader(reader, name, reading));
        std::vector<unsigned char> buffer(2000);
        const ReadResult read = ReadBytes(reader, buffer.data(), c.n);
        EXPECT_EQ(read.end, ReadEnd::kStreamEnd);
        ASSERT_EQ(read.count, c.count);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 1000), first);
        EXPECT_EQ(ReadBytes(reader, buffer.data(), 0).end, ReadEnd::kMore);
        for (int again = 0; again < 2; ++again) {
            const ReadResult after = ReadBytes(reader, buffer.data(), 4);
            EXPECT_EQ(after.end, ReadEnd::kStreamEnd);
            EXPECT_EQ(after.count, 0);
        }
        HeldBytes held;
        EXPECT_FALSE(TakeRestOfBlock(reader, held, 1 << 20));
        FreeHeld(held);
    }
}

}  // namespace
