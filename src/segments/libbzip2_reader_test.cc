#include "segments/libbzip2_reader.h"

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

// What one read gave: its count, how it ended and the bytes it delivered.
struct Piece {
    int count = 0;
    ReadEnd end = ReadEnd::kMore;
    std::string bytes;
};

// One read of n bytes and the outcome expected from it.
struct Step {
    int n;
    ReadEnd end;
    int count;
};

constexpr ReadEnd kMore = ReadEnd::kMore;
constexpr ReadEnd kEnd = ReadEnd::kStreamEnd;
constexpr ReadEnd kFailed = ReadEnd::kFailed;

class Libbzip2ReaderTest : public ::testing::Test {
protected:
    // Writes `compressed` as the segment file, opens it and a first stream on it.
    void Open(std::string_view compressed) {
        const std::string name = (dir_.path / "x001.bz2").string();
        fixture::WriteFile(name, compressed);
        ASSERT_TRUE(OpenLibbzip2Reader(reader_, name));
    }

    Piece ReadPiece(int n) {
        std::vector<unsigned char> buffer(n > 0 ? static_cast<std::size_t>(n) : 1);
        Piece piece;
        const ReadResult result = ReadBytes(reader_, buffer.data(), n);
        piece.count = result.count;
        piece.end = result.end;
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
            EXPECT_EQ(piece.end, steps[i].end);
            EXPECT_EQ(piece.count, steps[i].count);
            delivered += piece.bytes;
        }
        return delivered;
    }

    // Ends the current stream and opens the next one with what it carried over.
    void HandOver() { ASSERT_EQ(GoOnToNextStream(reader_), NextStream::kOpened); }

    fixture::TempDir dir_;
    Libbzip2Reader reader_;
};

// Reads on one intact stream of 1000 bytes.
TEST_F(Libbzip2ReaderTest, ReadsOnOneStream) {
    const std::string data = NoiseBytes(1000);
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"exact pieces, the last one ending the stream",
         {{1, kMore, 1}, {7, kMore, 7}, {500, kMore, 500}, {492, kEnd, 492}}},
        {"the whole stream in one read", {{1000, kEnd, 1000}}},
        {"a read asking beyond the end", {{600, kMore, 600}, {600, kEnd, 400}}},
        {"the last byte alone", {{999, kMore, 999}, {1, kEnd, 1}}},
        {"reads of 0 bytes consume nothing",
         {{0, kMore, 0}, {10, kMore, 10}, {0, kMore, 0}, {990, kEnd, 990}}},
        {"a read of 0 bytes after the end resets the status", {{1000, kEnd, 1000}, {0, kMore, 0}}},
        {"negative counts fail", {{5, kMore, 5}, {-1, kFailed, 0}, {INT_MIN, kFailed, 0}}},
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
TEST_F(Libbzip2ReaderTest, StreamEndCanBeReportedByTheNextCall) {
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
    ReadEnd end = kMore;
    while (end == kMore) end = ReadBytes(reader_, skipped.data(), 6000).end;
    ASSERT_EQ(end, kEnd);
    ASSERT_NO_FATAL_FAILURE(HandOver());
    EXPECT_EQ(reader_.carry.count, static_cast<int>(second.size()) - 4);
    EXPECT_TRUE(MoreInputSeen(reader_));

    const std::string delivered = Perform({{1000, kMore, 1000}, {1000, kEnd, 0}});
    EXPECT_EQ(delivered, data);
}

// Files that end early: the read that reaches the end fails and delivers nothing, even when it
// had decompressed part of what it asked for; what earlier reads delivered stays delivered.
TEST_F(Libbzip2ReaderTest, FileEndingInsideAStream) {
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
        {"an empty file", 0, {{0, kMore, 0}, {1, kFailed, 0}}},
        {"a file cut inside the signature", 3, {{1, kFailed, 0}}},
        {"a file cut inside the first block", size / 3, {{1, kFailed, 0}}},
        {"a file cut inside the last block, a read reaching into it",
         size - 1000,
         {{60000, kMore, 60000}, {60000, kFailed, 0}}},
        {"a file cut inside the trailer, all data asked for",
         size - 2,
         {{150000, kMore, 150000}, {1, kFailed, 0}}},
        {"a file cut inside the trailer, more than the data asked for",
         size - 2,
         {{150001, kFailed, 0}}},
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
TEST_F(Libbzip2ReaderTest, ConcatenatedStreamsReadAsOneSequence) {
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
            ASSERT_TRUE(piece.end == kMore || piece.end == kEnd);
            delivered += piece.bytes;
            if (piece.end == kMore) continue;
            if (streamsLeft == 0) {
                // The last stream's handle has taken in the whole file and carries nothing.
                ASSERT_NO_FATAL_FAILURE(HandOver());
                EXPECT_FALSE(MoreInputSeen(reader_));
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
TEST_F(Libbzip2ReaderTest, BytesAfterTheLastStream) {
    const std::string data = NoiseBytes(200);
    struct Case {
        std::string trailing;
        ReadEnd end;
    };
    const Case cases[] = {
        {std::string(16, '\0'), kFailed},
        {"BZx", kFailed},
        {"BZ", kFailed},
        {"BZh9", kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.trailing));
        ASSERT_NO_FATAL_FAILURE(Open(fixture::Compress(data) + c.trailing));
        EXPECT_EQ(Perform({{200, kEnd, 200}}), data);
        ASSERT_NO_FATAL_FAILURE(HandOver());
        EXPECT_EQ(reader_.carry.count, static_cast<int>(c.trailing.size()));
        EXPECT_EQ(Perform({{1, c.end, 0}}), "");
    }
}

// A hand-over is valid only right after a read that ended its stream: otherwise the bytes read
// past the end cannot be taken, and no stream is left open.
TEST_F(Libbzip2ReaderTest, HandOverWithoutStreamEndFails) {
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
        EXPECT_EQ(GoOnToNextStream(reader_), NextStream::kReadFailed);
        EXPECT_EQ(reader_.handle, nullptr);
    }
}

TEST_F(Libbzip2ReaderTest, OpenFailures) {
    EXPECT_FALSE(OpenLibbzip2Reader(reader_, (dir_.path / "missing001.bz2").string()));
    EXPECT_EQ(reader_.file, nullptr);

    // The next stream cannot be opened on a file whose error indicator is set.
    ASSERT_NO_FATAL_FAILURE(Open(fixture::Compress("abc") + fixture::Compress("def")));
    EXPECT_EQ(Perform({{4, kEnd, 3}}), "abc");
    std::fputc('x', reader_.file);  // writing to a file opened for reading fails
    ASSERT_NE(std::ferror(reader_.file), 0);
    EXPECT_EQ(GoOnToNextStream(reader_), NextStream::kOpenFailed);
    EXPECT_EQ(reader_.handle, nullptr);
    EXPECT_FALSE(RetryNextStream(reader_));

    // Opened again by its name, from its start; a reader lent a file cannot be.
    ASSERT_TRUE(OpenAgain(reader_));
    EXPECT_EQ(Perform({{4, kEnd, 3}}), "abc");
    Libbzip2Reader lent;
    ASSERT_TRUE(StartLibbzip2Reader(lent, reader_.file));
    EXPECT_FALSE(OpenAgain(lent));
}

}  // namespace
