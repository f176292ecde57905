#include "image/image_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "image/sinks.h"
#include "io/file.h"
#include "segments/libbzip2_reader.h"

namespace {

// What a header reading leaves of a segment: `records` read (and kept, unless `recordsKept` is
// false), `rest` read behind them with the reader's end `after` behind that.
struct Read {
    Read(const std::string& records, bool recordsKept, const std::string& restBytes,
         ReadEnd after) {
        StartKeeping(headerRecords);
        KeepRecord(headerRecords, reinterpret_cast<const unsigned char*>(records.data()),
                   records.size());
        if (!recordsKept) {
            FreeHeld(headerRecords.bytes);
            headerRecords.kept = false;
        }
        EXPECT_TRUE(ReserveHeld(rest, restBytes.size() + 1));
        std::memcpy(rest.data, restBytes.data(), restBytes.size());
        rest.size = restBytes.size();
        soFar.records = &headerRecords;
        soFar.rest = &rest;
        soFar.afterRest = after;
    }
    HeaderRecords headerRecords;
    HeldBytes rest;
    ReadSoFar soFar;
};

std::string Text(const Pending::Span& span) {
    return std::string(reinterpret_cast<const char*>(span.bytes), span.count);
}

// Where the image data of a kept segment start, for total header lengths before, inside and
// beyond what was read of it: 10 bytes of records, then 6 bytes read ahead.
TEST(FindImageStart, FromWhereTheHeaderWasRead) {
    const std::string records = "RRRRRRRRRR";
    const std::string rest = "abcdef";
    struct Case {
        const char* what;
        bool open;
        bool recordsKept;
        ReadEnd after;  // behind the rest
        std::uint64_t headerLength;
        ImageStart start;
        std::uint64_t skip;
        std::string fromRecords;
        std::string fromRest;
    };
    const Case cases[] = {
        {"released", false, true, ReadEnd::kMore, 12, ImageStart::kReopen, 12, "", ""},
        {"reading the rest failed", true, true, ReadEnd::kFailed, 12, ImageStart::kReopen, 12, "",
         ""},
        {"beyond what was read", true, true, ReadEnd::kMore, 20, ImageStart::kInStream, 4, "", ""},
        {"right behind what was read", true, true, ReadEnd::kMore, 16, ImageStart::kInStream, 0, "",
         ""},
        {"inside the records", true, true, ReadEnd::kMore, 7, ImageStart::kPending, 7, "RRR", rest},
        {"inside the records, not kept", true, false, ReadEnd::kMore, 7, ImageStart::kReopen, 7, "",
         ""},
        {"inside the rest", true, true, ReadEnd::kMore, 12, ImageStart::kPending, 12, "", "cdef"},
        {"where the records end", true, true, ReadEnd::kMore, 10, ImageStart::kPending, 10, "",
         rest},
        {"beyond a stream that ended", true, true, ReadEnd::kStreamEnd, 20, ImageStart::kPending,
         20, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read(records, c.recordsKept, rest, c.after);
        std::uint64_t skip = 0;
        Pending pending;
        EXPECT_EQ(FindImageStart(read.soFar, c.open, c.headerLength, skip, pending), c.start);
        EXPECT_EQ(skip, c.skip);
        if (c.start != ImageStart::kPending) continue;
        EXPECT_EQ(Text(pending.fromRecords), c.fromRecords);
        EXPECT_EQ(Text(pending.rest), c.fromRest);
        EXPECT_EQ(pending.end, c.after);
    }
}

// Pieces read as one read of the stream would deliver them: the pending bytes first, then the
// stream's own, with the status that the stream has after them.
TEST(ReadPiece, PendingBytesFirst) {
    struct Piece {
        int n;
        std::string bytes;
        ReadEnd end;
    };
    struct Case {
        const char* what;
        std::string fromRecords;
        std::string rest;
        ReadEnd end;         // after the pending bytes
        std::string stream;  // the reader's own bytes behind them
        std::vector<Piece> reads;
    };
    const Case cases[] = {
        {"records, the rest, then the stream",
         "abc",
         "defgh",
         ReadEnd::kMore,
         "ijklmnop",
         {{2, "ab", ReadEnd::kMore},
          {4, "cdef", ReadEnd::kMore},
          {5, "ghijk", ReadEnd::kMore},
          {10, "lmnop", ReadEnd::kStreamEnd}}},
        {"the stream ended behind the pending bytes",
         "",
         "xyz",
         ReadEnd::kStreamEnd,
         "never read",
         {{2, "xy", ReadEnd::kMore}, {5, "z", ReadEnd::kStreamEnd}}},
        {"pending bytes that end with a piece",
         "",
         "xyz",
         ReadEnd::kStreamEnd,
         "never read",
         {{3, "xyz", ReadEnd::kMore}, {4, "", ReadEnd::kStreamEnd}}},
        {"a failure behind the pending bytes: nothing delivered",
         "",
         "xyz",
         ReadEnd::kFailed,
         "never read",
         {{2, "xy", ReadEnd::kMore}, {5, "", ReadEnd::kFailed}}},
        {"nothing pending",
         "",
         "",
         ReadEnd::kMore,
         "0123",
         {{3, "012", ReadEnd::kMore}, {3, "3", ReadEnd::kStreamEnd}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        const std::string name = (dir.path / "s_001.bz2").string();
        fixture::WriteFile(name, fixture::Compress(c.stream));
        Libbzip2Reader reader;
        ASSERT_TRUE(OpenLibbzip2Reader(reader, name));
        Pending pending;
        pending.fromRecords = {reinterpret_cast<const unsigned char*>(c.fromRecords.data()),
                               c.fromRecords.size()};
        pending.rest = {reinterpret_cast<const unsigned char*>(c.rest.data()), c.rest.size()};
        pending.end = c.end;
        for (const Piece& piece : c.reads) {
            SCOPED_TRACE(piece.n);
            unsigned char out[16] = {};
            const ReadResult result = ReadPiece(reader, pending, out, piece.n);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out),
                                  static_cast<std::size_t>(result.count)),
                      piece.bytes);
            EXPECT_EQ(result.end, piece.end);
        }
    }
}

// A copy of a segment's image data into a band at its place, as the image pass and the fast
// path's whole segments make it with libbzip2's reader, open behind the header or opened again by
// its name: one band, whatever the streams; fewer bytes; more bytes than the band takes; an empty
// stream or bytes that start none behind a whole band.
TEST(CopyImageData, IntoABandAtItsPlace) {
    const std::string header = fixture::Header(fixture::TypicalRecords(1, 4, 2));
    const std::string band = header + fixture::ImageBytes(1, 16);
    struct Case {
        const char* what;
        std::string file;  // compressed
        bool open;         // open at its start, the header skipped; else opened by its name
        CopyEnd end;
        std::int64_t written;
    };
    const Case cases[] = {
        {"one band", fixture::Compress(band), true, CopyEnd::kCopied, 16},
        {"one band", fixture::Compress(band), false, CopyEnd::kCopied, 16},
        {"one band in three streams, split inside a line and between lines",
         fixture::CompressPieces(band, {header.size() + 3, header.size() + 8}), true,
         CopyEnd::kCopied, 16},
        {"fewer bytes", fixture::Compress(header + fixture::ImageBytes(1, 12)), true,
         CopyEnd::kReadFailed, 12},
        {"fewer bytes", fixture::Compress(header + fixture::ImageBytes(1, 12)), false,
         CopyEnd::kReadFailed, 12},
        {"more bytes", fixture::Compress(header + fixture::ImageBytes(1, 20)), true,
         CopyEnd::kWriteFailed, 16},
        {"an empty stream behind the band", fixture::Compress(band) + fixture::Compress(""), true,
         CopyEnd::kCopied, 16},
        {"an empty stream behind the band", fixture::Compress(band) + fixture::Compress(""), false,
         CopyEnd::kCopied, 16},
        {"zero bytes behind the band", fixture::Compress(band) + std::string(4, '\0'), true,
         CopyEnd::kReadFailed, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.open ? ", open" : ", opened by its name"));
        fixture::TempDir dir;
        const std::string name = (dir.path / "s_001.bz2").string();
        fixture::WriteFile(name, c.file);
        const std::string outName = (dir.path / "out").string();
        File output = OpenFile(outName, "wb");
        ASSERT_TRUE(output);
        SegmentFacts facts;
        facts.columns = 4;
        facts.lines = 2;
        BandSink sink;
        sink.descriptor = fileno(output.get());
        sink.offset = 100;
        sink.room = 16;
        WorkBuffer line;
        HeaderRecords records;
        ReadSoFar read;
        read.records = &records;
        const auto headerLength = static_cast<std::uint64_t>(header.size());
        Libbzip2Reader reader;
        if (c.open) {
            ASSERT_TRUE(OpenLibbzip2Reader(reader, name));
        } else {
            AllowOpeningAgain(reader, name);
        }
        const CopyEnd end = CopyImageData(reader, c.open, read, headerLength, BandOf(facts), sink,
                                          line.data(), CopyContext{});
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(sink.written, c.written);
        output.reset();
        EXPECT_EQ(fixture::ReadFile(outName).substr(100),
                  band.substr(header.size(), static_cast<std::size_t>(c.written)));
    }
}

}  // namespace
