#include "segments/cache_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cache/store.h"
#include "fixture.h"
#include "io/descriptor.h"
#include "segments/libbzip2_reader.h"
#include "warm/warm.h"

namespace {

// What a reader handed out, stream by stream, and whether it had seen more input after each
// stream's end; the end of a stream may come with its last byte or with the next read.
struct Reading {
    std::vector<std::string> streams;
    std::vector<bool> moreInputSeen;
    bool failedBehindLast = false;
};

template <typename Reader>
Reading ReadAll(Reader& reader, int piece, std::size_t streams) {
    Reading reading;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(piece));
    reading.streams.emplace_back();
    for (;;) {
        const ReadResult read = ReadBytes(reader, buffer.data(), piece);
        if (read.end == ReadEnd::kFailed || read.end == ReadEnd::kNoMemory) {
            reading.failedBehindLast =
                reading.streams.size() == streams + 1 && reading.streams.back().empty();
            return reading;
        }
        reading.streams.back().append(reinterpret_cast<const char*>(buffer.data()),
                                      static_cast<std::size_t>(read.count));
        if (read.end == ReadEnd::kMore) continue;
        if (GoOnToNextStream(reader) != NextStream::kOpened) return reading;
        reading.moreInputSeen.push_back(MoreInputSeen(reader));
        reading.streams.emplace_back();
    }
}

// A stream of a layout: `noise` image bytes (bzip2 cannot shrink them) made with `seed`; the first
// stream begins with a header.
struct Piece {
    std::size_t noise;
    std::uint32_t seed = 7;
    // Its compressed bytes end the file at a multiple of 5000 bytes, libbzip2's reads of it, so
    // that nothing is carried over behind it (the noise and seed were found by trying).
    bool endsARead = false;
};

struct LayoutCase {
    const char* name;
    std::vector<Piece> streams;
};

// The cache's reader hands out every stream's bytes as libbzip2's reader does, and carries over
// into the next stream exactly when libbzip2 would (it reads the file 5000 bytes at a time), for
// streams far shorter and far longer than those reads, and for every piece size.
TEST(CacheReader, ReadsAsLibbzip2ReadsTheFile) {
    const LayoutCase cases[] = {
        {"one stream", {{20000}}},
        {"small streams within one read of the file", {{10}, {200}, {50}, {10}, {300}}},
        {"streams longer than a read", {{7000}, {12000}, {9000}}},
        {"small and long streams mixed", {{6000}, {20}, {4900}, {1}, {15000}, {30}}},
        {"an empty stream inside", {{3000}, {0}, {3000}}},
        {"a first stream of exactly one read", {{4301, 1, true}, {3000}}},
        {"a second stream ending at the end of the first read", {{100}, {4094, 4, true}, {50}}},
    };
    const fixture::TempDir dir;
    cache::Settings settings;
    settings.directory = (dir.path / "cache").string();
    cache::Store store;
    ASSERT_TRUE(cache::OpenStore(settings, store));
    const auto buffer = std::make_unique<unsigned char[]>(cache::kChunkBytes);
    int file = 0;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string compressed;
        for (const Piece& piece : c.streams) {
            const std::string header =
                compressed.empty() ? fixture::Header(fixture::TypicalRecords(1, 4, 2)) : "";
            compressed +=
                fixture::Compress(header + fixture::Pseudorandom(piece.noise, piece.seed));
            if (piece.endsARead) {
                EXPECT_EQ(compressed.size() % 5000, 0u);
            }
        }
        const std::string name = (dir.path / ("s" + std::to_string(++file) + ".bz2")).string();
        fixture::WriteFile(name, compressed);
        ASSERT_EQ(WarmSegment(store, name, buffer.get()), WarmEnd::kCached);
        for (const int size : {1, 7, 4999, 5000, 65534}) {
            SCOPED_TRACE("pieces of " + std::to_string(size));
            Libbzip2Reader reference;
            ASSERT_TRUE(OpenLibbzip2Reader(reference, name));
            const Descriptor segment(open(name.c_str(), O_RDONLY));
            cache::SegmentKey key;
            cache::Entry entry;
            ASSERT_EQ(cache::LookUp(store, segment.fd, true, key, entry), cache::Lookup::kHit);
            CacheReader cached;
            ASSERT_TRUE(OpenCacheReader(cached, std::move(entry)));
            const Reading expected = ReadAll(reference, size, c.streams.size());
            const Reading got = ReadAll(cached, size, c.streams.size());
            EXPECT_EQ(got.streams, expected.streams);
            EXPECT_EQ(got.moreInputSeen, expected.moreInputSeen);
            EXPECT_TRUE(expected.failedBehindLast);
            EXPECT_TRUE(got.failedBehindLast);
            EXPECT_FALSE(cached.damaged);
            // Read again from the start, as a segment opened again is.
            ASSERT_TRUE(OpenAgain(cached));
            EXPECT_EQ(ReadAll(cached, size, c.streams.size()).streams, expected.streams);
        }
    }
}

// A chunk whose bytes changed after the entry was opened fails the read that reaches it, and
// nothing of that read counts.
TEST(CacheReader, FailsAReadThatReachesADamagedChunk) {
    const fixture::TempDir dir;
    cache::Settings settings;
    settings.directory = (dir.path / "cache").string();
    cache::Store store;
    ASSERT_TRUE(cache::OpenStore(settings, store));
    const std::string name = (dir.path / "s.bz2").string();
    const std::string content = fixture::Header(fixture::TypicalRecords(1, 4, 2)) +
                                fixture::Pseudorandom(3 * cache::kChunkBytes, 3);
    fixture::WriteFile(name, fixture::Compress(content));
    const auto buffer = std::make_unique<unsigned char[]>(cache::kChunkBytes);
    ASSERT_EQ(WarmSegment(store, name, buffer.get()), WarmEnd::kCached);
    const Descriptor segment(open(name.c_str(), O_RDONLY));
    cache::SegmentKey key;
    cache::Entry entry;
    ASSERT_EQ(cache::LookUp(store, segment.fd, false, key, entry), cache::Lookup::kHit);
    // The second chunk's first byte changed in place.
    const Descriptor writable(
        open((settings.directory + "/" + cache::HexOf(key.digest)).c_str(), O_WRONLY));
    const unsigned char changed = static_cast<unsigned char>(content[cache::kChunkBytes] ^ 1);
    ASSERT_EQ(pwrite(writable.fd, &changed, 1, cache::kChunkBytes), 1);
    CacheReader reader;
    ASSERT_TRUE(OpenCacheReader(reader, std::move(entry)));
    std::vector<unsigned char> out(cache::kChunkBytes);
    EXPECT_EQ(ReadBytes(reader, out.data(), static_cast<int>(cache::kChunkBytes)).end,
              ReadEnd::kMore);
    const ReadResult read = ReadBytes(reader, out.data(), 10);
    EXPECT_EQ(read.end, ReadEnd::kFailed);
    EXPECT_EQ(read.count, 0);
    EXPECT_TRUE(reader.damaged);
}

}  // namespace
