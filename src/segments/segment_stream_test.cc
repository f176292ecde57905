#include "segments/segment_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"

namespace {

// Pseudo-random bytes, which bzip2 cannot shrink: the compressed size grows with the count, so
// that a few thousand of them make streams longer than libbzip2's 5000-byte reads of the file.
std::string NoiseBytes(std::size_t count) { return fixture::Pseudorandom(count, 12345); }

// What one Read gave: its count, its status and the bytes it delivered.
struct Piece {
    int count = 0;
    int status = BZ_OK;
    std::string bytes;
};

// One Read of n bytes and the outcome expected from it.
struct Step {
    int n;
    int status;
    int count;
};

class SegmentStreamTest : public ::testing::Test {
protected:
    // Writes `compressed` as the segment file, opens it and a first stream on it.
    void Open(std::string_view compressed) {
        const std::string name = (dir_.path / "x001.bz2").string();
        fixture::WriteFile(name, compressed);
        ASSERT_TRUE(OpenSegment(segment_, name));
        ASSERT_EQ(segment_.status, BZ_OK);
    }

    Piece ReadPiece(int n) {
        std::vector<unsigned char> buffer(n > 0 ? static_cast<std::size_t>(n) : 1);
        Piece piece;
        piece.count = ReadBytes(segment_, buffer.data(), n);
        piece.status = segment_.status;
        if (piece.count > 0) {
            piece.bytes.assign(reinterpret_cast<const char*>(buffer.data()),
                               static_cast<std::size_t>(piece.count));
        }
        return piece;
    }

    // Performs `steps` in order, checking each outcome; returns every byte delivered.
    std::string Perform(const std::vector<Step>& steps) {
        std::string delivered;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i) + " of " + std::to_string(steps[i].n));
            const Piece piece = ReadPiece(steps[i].n);
            EXPECT_EQ(piece.status, steps[i].status);
            EXPECT_EQ(piece.count, steps[i].count);
            delivered += piece.bytes;
        }
        return delivered;
    }

    // Ends the current stream and opens the next one with what it carried over.
    void HandOver() {
        ASSERT_EQ(HandOverStream(segment_, carry_), HandOver::kOpened);
        ASSERT_EQ(segment_.status, BZ_OK);
    }

    fixture::TempDir dir_;
    SegmentStream segment_;
    CarryOver carry_;
};

// Reads on one intact stream of 1000 bytes.
TEST_F(SegmentStreamTest, ReadsOnOneStream) {
    const std::string data = NoiseBytes(1000);
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"exact pieces, the last one ending the stream",
         {{1, BZ_OK, 1}, {7, BZ_OK, 7}, {500, BZ_OK, 500}, {492, BZ_STREAM_END, 492}}},
        {"the whole stream in one read", {{1000, BZ_STREAM_END, 1000}}},
        {"a read asking beyond the end", {{600, BZ_OK, 600}, {600, BZ_STREAM_END, 400}}},
        {"the last byte alone", {{999, BZ_OK, 999}, {1, BZ_STREAM_END, 1}}},
        {"reads of 0 bytes consume nothing",
         {{0, BZ_OK, 0}, {10, BZ_OK, 10}, {0, BZ_OK, 0}, {990, BZ_STREAM_END, 990}}},
        {"a read of 0 bytes after the end resets the status",
         {{1000, BZ_STREAM_END, 1000}, {0, BZ_OK, 0}}},
        {"negative counts fail",
         {{5, BZ_OK, 5}, {-1, BZ_PARAM_ERROR, 0}, {INT_MIN, BZ_PARAM_ERROR, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Open(fixture::Compress(data)));
        const std::string delivered = Perform(c.steps);
        EXPECT_EQ(delivered, data.substr(0, delivered.size()));
    }
}

// When the compressed bytes at hand end inside the stream's trailer, the read that delivers the
// last byte cannot see the end yet: the next call reports it, delivering nothing. Here the first
// stream's handle takes in libbzip2's first 5000 bytes of the file, which hold all of the second
// stream but its last 4 bytes; those are carried over, and the rest is still in the file.
TEST_F(SegmentStreamTest, StreamEndCanBeReportedByTheNextCall) {
    const std::string data = NoiseBytes(1000);
    const std::string second = fixture::Compress(data);
    const std::size_t firstSize = BZ_MAX_UNUSED + 4 - second.size();
    std::string first;
    for (std::size_t count = firstSize / 2; count < firstSize && first.size() != firstSize;
         ++count) {
        first = fixture::Compress(NoiseBytes(count));
    }
    ASSERT_EQ(first.size(), firstSize);
    ASSERT_NO_FATAL_FAILURE(Open(first + second));
    std::vector<unsigned char> skipped(6000);
    while (segment_.status == BZ_OK) ReadBytes(segment_, skipped.data(), 6000);
    ASSERT_EQ(segment_.status, BZ_STREAM_END);
    ASSERT_NO_FATAL_FAILURE(HandOver());
    EXPECT_EQ(carry_.count, static_cast<int>(second.size()) - 4);

    const std::string delivered = Perform({{1000, BZ_OK, 1000}, {1000, BZ_STREAM_END, 0}});
    EXPECT_EQ(delivered, data);
}

// Files that end early: the read that reaches the end fails and delivers nothing, even when it
// had decompressed part of what it asked for; what earlier reads delivered stays delivered.
TEST_F(SegmentStreamTest, FileEndingInsideAStream) {
    // Two blocks of bzip2's smallest size (100k), so that the first can be delivered on its own.
    const std::string data = NoiseBytes(150000);
    const std::string compressed = fixture::Compress(data);
    const std::size_t size = compressed.size();
    struct Case {
        const char* what;
        std::size_t keep;  // bytes of the compressed stream left in the file
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"an empty file", 0, {{0, BZ_OK, 0}, {1, BZ_UNEXPECTED_EOF, 0}}},
        {"a file cut inside the signature", 3, {{1, BZ_UNEXPECTED_EOF, 0}}},
        {"a file cut inside the first block", size / 3, {{1, BZ_UNEXPECTED_EOF, 0}}},
        {"a file cut inside the last block, a read reaching into it",
         size - 1000,
         {{60000, BZ_OK, 60000}, {60000, BZ_UNEXPECTED_EOF, 0}}},
        {"a file cut inside the trailer, all data asked for",
         size - 2,
         {{150000, BZ_OK, 150000}, {1, BZ_UNEXPECTED_EOF, 0}}},
        {"a file cut inside the trailer, more than the data asked for",
         size - 2,
         {{150001, BZ_UNEXPECTED_EOF, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Open(std::string_view(compressed).substr(0, c.keep)));
        const std::string delivered = Perform(c.steps);
        EXPECT_EQ(delivered, data.substr(0, delivered.size()));
    }
}

// A file of several concatenated streams, read in fixed pieces and handed over at every stream
// end, yields the original bytes with none lost or repeated at the joints.
TEST_F(SegmentStreamTest, ConcatenatedStreamsReadAsOneSequence) {
    struct Case {
        const char* what;
        std::size_t size;               // bytes of data in all
        std::vector<std::size_t> cuts;  // where a new stream begins
        int piece;                      // the size of every read
    };
    const Case cases[] = {
        {"a joint between two reads", 1000, {300}, 100},
        {"a joint inside a read", 1000, {333}, 100},
        {"a joint inside the first read", 1000, {40}, 100},
        {"an empty stream between two others", 1000, {500, 500}, 64},
        // The first handle's reads of the file end inside the second stream, and the second's
        // inside the third: each new handle starts with the carried bytes, then reads the file.
        {"streams longer than libbzip2's reads of the file", 12000, {3000, 7000}, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = NoiseBytes(c.size);
        ASSERT_NO_FATAL_FAILURE(Open(fixture::CompressPieces(data, c.cuts)));
        std::string delivered;
        for (std::size_t streamsLeft = c.cuts.size(); delivered.size() <= data.size();) {
            const Piece piece = ReadPiece(c.piece);
            ASSERT_TRUE(piece.status == BZ_OK || piece.status == BZ_STREAM_END) << piece.status;
            delivered += piece.bytes;
            if (piece.status == BZ_OK) continue;
            if (streamsLeft == 0) {
                // The last stream's handle has taken in the whole file and carries nothing.
                ASSERT_NO_FATAL_FAILURE(HandOver());
                EXPECT_EQ(carry_.count, 0);
                break;
            }
            ASSERT_NO_FATAL_FAILURE(HandOver());
            --streamsLeft;
        }
        EXPECT_EQ(delivered, data);
    }
}

// Bytes after the last stream that libbzip2 took in with it are carried into the next handle,
// whose first read fails on them.
TEST_F(SegmentStreamTest, BytesAfterTheLastStream) {
    const std::string data = NoiseBytes(200);
    struct Case {
        std::string trailing;
        int status;
    };
    const Case cases[] = {
        {std::string(16, '\0'), BZ_DATA_ERROR_MAGIC},
        {"BZx", BZ_DATA_ERROR_MAGIC},
        {"BZ", BZ_UNEXPECTED_EOF},
        {"BZh9", BZ_UNEXPECTED_EOF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.trailing));
        ASSERT_NO_FATAL_FAILURE(Open(fixture::Compress(data) + c.trailing));
        EXPECT_EQ(Perform({{200, BZ_STREAM_END, 200}}), data);
        ASSERT_NO_FATAL_FAILURE(HandOver());
        EXPECT_EQ(carry_.count, static_cast<int>(c.trailing.size()));
        EXPECT_EQ(Perform({{1, c.status, 0}}), "");
    }
}

// A hand-over is valid only right after a read that ended its stream: otherwise the bytes read
// past the end cannot be taken, and no stream is left open.
TEST_F(SegmentStreamTest, HandOverWithoutStreamEndFails) {
    const std::string compressed = fixture::Compress(NoiseBytes(100));
    struct Case {
        const char* what;
        std::string file;
        std::vector<int> reads;
    };
    const Case cases[] = {
        {"before any read", compressed, {}},
        {"after a read within the stream", compressed, {50}},
        {"after a failed read", compressed.substr(0, 20), {1}},
        {"after a read of 0 bytes that followed the end", compressed, {100, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Open(c.file));
        for (const int n : c.reads) ReadPiece(n);
        EXPECT_EQ(HandOverStream(segment_, carry_), HandOver::kReadFailed);
        EXPECT_EQ(segment_.status, BZ_SEQUENCE_ERROR);
        EXPECT_EQ(segment_.handle, nullptr);
    }
}

TEST_F(SegmentStreamTest, OpenFailures) {
    EXPECT_FALSE(OpenSegment(segment_, (dir_.path / "missing001.bz2").string()));
    EXPECT_EQ(segment_.file, nullptr);

    // The next stream cannot be opened on a file whose error indicator is set.
    ASSERT_NO_FATAL_FAILURE(Open(fixture::Compress("abc") + fixture::Compress("def")));
    EXPECT_EQ(Perform({{4, BZ_STREAM_END, 3}}), "abc");
    std::fputc('x', segment_.file.get());  // writing to a file opened for reading fails
    ASSERT_NE(std::ferror(segment_.file.get()), 0);
    EXPECT_EQ(HandOverStream(segment_, carry_), HandOver::kOpenFailed);
    EXPECT_EQ(segment_.status, BZ_IO_ERROR);
    EXPECT_EQ(segment_.handle, nullptr);
}

// Our decoder: reads on across the streams of the segment up to the end of its file (a segment
// read so, with our decoder, hands over at each stream's end); returns every byte delivered.
std::string ReadToFileEnd(SegmentStream& segment, CarryOver& carry) {
    std::string delivered;
    std::vector<unsigned char> buffer(70000);
    for (;;) {
        const int count = ReadBytes(segment, buffer.data(), static_cast<int>(buffer.size()));
        delivered.append(reinterpret_cast<const char*>(buffer.data()),
                         static_cast<std::size_t>(count));
        if (segment.status == BZ_OK) continue;
        if (segment.status != BZ_STREAM_END ||
            HandOverStream(segment, carry) != HandOver::kOpened) {
            ADD_FAILURE() << "status " << segment.status;
            return delivered;
        }
        if (carry.count == 0) return delivered;
    }
}

// Our decoder, kept between two reads: the rest of the block at hand is held when it fits the
// limit, and otherwise the segment is kept at the block's start, which the next decoder decodes
// once more, dropping what was read of it. Either way the next decoder goes on with the very next
// byte. The first stream's blocks (block size 1, bytes without runs) hold 99 981 bytes each.
TEST(SegmentStreamOwnDecoder, KeepsTheRestOfABlockOrItsStart) {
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
        SegmentStream segment;
        CarryOver carry;
        bzip2::Decoder reading;
        ASSERT_TRUE(OpenSegmentForDecoder(segment, name, reading));
        std::string delivered;
        std::vector<unsigned char> buffer(c.read + 1);
        while (delivered.size() < c.read) {
            const std::size_t wanted = std::min(c.read, first.size()) - delivered.size();
            const int count = ReadBytes(segment, buffer.data(),
                                        static_cast<int>(wanted > 0 ? wanted : c.read - first.size()));
            delivered.append(reinterpret_cast<const char*>(buffer.data()),
                             static_cast<std::size_t>(count));
            if (segment.status == BZ_STREAM_END) {
                ASSERT_EQ(HandOverStream(segment, carry), HandOver::kOpened);
            } else {
                ASSERT_EQ(segment.status, BZ_OK);
            }
        }
        ASSERT_EQ(delivered, data.substr(0, c.read));

        HeldBytes held;
        ASSERT_TRUE(TakeRestOfBlock(segment, held, c.limit));
        EXPECT_EQ(held.size, c.held);
        EXPECT_EQ(segment.decoder, nullptr);
        bzip2::Decoder going_on;
        LendDecoder(segment, going_on);
        const std::string rest = ReadToFileEnd(segment, carry);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data), held.size) + rest,
                  data.substr(c.read));
    }
}

}  // namespace
