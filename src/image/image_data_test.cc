#include "image/image_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

// A kept segment as a header reading leaves it: `records` read (and kept, unless `recordsKept` is
// false), `ahead` read behind them with the stream's status `status` after them, its stream open
// on a file holding `rest` (or closed).
struct Kept {
    Kept(const std::string& records, bool recordsKept, const std::string& ahead, int status,
         bool open, const std::string& rest = "") {
        const std::string name = (dir.path / "s_001.bz2").string();
        fixture::WriteFile(name, fixture::Compress(rest));
        if (open) {
            EXPECT_TRUE(OpenSegment(segment.stream, name));
        }
        StartKeeping(segment);
        const auto* bytes = reinterpret_cast<const unsigned char*>(records.data());
        KeepRecord(segment, bytes, records.size());
        if (!recordsKept) {
            FreeHeld(segment.records);
            segment.recordsKept = false;
        }
        EXPECT_TRUE(ReserveHeld(segment.ahead, ahead.size() + 1));
        std::memcpy(segment.ahead.data, ahead.data(), ahead.size());
        segment.ahead.size = ahead.size();
        segment.statusAfterAhead = status;
    }
    fixture::TempDir dir;
    KeptSegment segment;
};

std::string Text(const Pending::Span& span) {
    return std::string(reinterpret_cast<const char*>(span.bytes), span.count);
}

// Where the image data of a kept segment start, for total header lengths before, inside and
// beyond what was read of it: 10 bytes of records, then 6 bytes read ahead.
TEST(FindImageStart, FromWhereTheHeaderWasRead) {
    const std::string records = "RRRRRRRRRR";
    const std::string ahead = "abcdef";
    struct Case {
        const char* what;
        bool open;
        bool recordsKept;
        int status;  // after the bytes read ahead
        std::uint64_t headerLength;
        ImageStart start;
        std::uint64_t skip;
        std::string fromRecords;
        std::string fromAhead;
    };
    const Case cases[] = {
        {"released", false, true, BZ_OK, 12, ImageStart::kReopen, 12, "", ""},
        {"reading ahead failed", true, true, BZ_DATA_ERROR, 12, ImageStart::kReopen, 12, "", ""},
        {"beyond what was read", true, true, BZ_OK, 20, ImageStart::kInStream, 4, "", ""},
        {"right behind what was read", true, true, BZ_OK, 16, ImageStart::kInStream, 0, "", ""},
        {"inside the records", true, true, BZ_OK, 7, ImageStart::kPending, 7, "RRR", ahead},
        {"inside the records, not kept", true, false, BZ_OK, 7, ImageStart::kReopen, 7, "", ""},
        {"inside the bytes read ahead", true, true, BZ_OK, 12, ImageStart::kPending, 12, "",
         "cdef"},
        {"where the records end", true, true, BZ_OK, 10, ImageStart::kPending, 10, "", ahead},
        {"beyond a stream that ended", true, true, BZ_STREAM_END, 20, ImageStart::kPending, 20, "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Kept kept(records, c.recordsKept, ahead, c.status, c.open);
        std::uint64_t skip = 0;
        Pending pending;
        EXPECT_EQ(FindImageStart(kept.segment, c.headerLength, skip, pending), c.start);
        EXPECT_EQ(skip, c.skip);
        if (c.start != ImageStart::kPending) continue;
        EXPECT_EQ(Text(pending.fromRecords), c.fromRecords);
        EXPECT_EQ(Text(pending.ahead), c.fromAhead);
        EXPECT_EQ(pending.status, c.status);
    }
}

// Pieces read as one read of the stream would deliver them: the pending bytes first, then the
// stream's own, with the status that the stream has after them.
TEST(ReadPiece, PendingBytesFirst) {
    struct Read {
        int n;
        std::string bytes;
        int status;
    };
    struct Case {
        const char* what;
        std::string fromRecords;
        std::string ahead;
        int status;        // after the pending bytes
        std::string rest;  // the stream's own bytes behind them
        std::vector<Read> reads;
    };
    const Case cases[] = {
        {"records, bytes read ahead, then the stream",
         "abc",
         "defgh",
         BZ_OK,
         "ijklmnop",
         {{2, "ab", BZ_OK}, {4, "cdef", BZ_OK}, {5, "ghijk", BZ_OK}, {10, "lmnop", BZ_STREAM_END}}},
        {"the stream ended behind the pending bytes",
         "",
         "xyz",
         BZ_STREAM_END,
         "never read",
         {{2, "xy", BZ_OK}, {5, "z", BZ_STREAM_END}}},
        {"pending bytes that end with a piece",
         "",
         "xyz",
         BZ_STREAM_END,
         "never read",
         {{3, "xyz", BZ_OK}, {4, "", BZ_STREAM_END}}},
        {"nothing pending", "", "", BZ_OK, "0123", {{3, "012", BZ_OK}, {3, "3", BZ_STREAM_END}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        const std::string name = (dir.path / "s_001.bz2").string();
        fixture::WriteFile(name, fixture::Compress(c.rest));
        SegmentStream stream;
        ASSERT_TRUE(OpenSegment(stream, name));
        Pending pending;
        pending.fromRecords = {reinterpret_cast<const unsigned char*>(c.fromRecords.data()),
                               c.fromRecords.size()};
        pending.ahead = {reinterpret_cast<const unsigned char*>(c.ahead.data()), c.ahead.size()};
        pending.status = c.status;
        for (const Read& read : c.reads) {
            SCOPED_TRACE(read.n);
            unsigned char out[16] = {};
            const int count = ReadPiece(stream, pending, out, read.n);
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(count)),
                read.bytes);
            EXPECT_EQ(stream.status, read.status);
        }
    }
}

// A copy of a segment's image data into a band at its place, as the fast path makes it with our
// decoder and as libbzip2 makes it: one band, whatever the streams; fewer bytes; more bytes than
// the band takes; a further stream behind a whole band, which the fast path leaves to libbzip2.
TEST(CopyImageData, IntoABandAtItsPlace) {
    const std::string header = fixture::Header(fixture::TypicalRecords(1, 4, 2));
    const std::string band = header + fixture::ImageBytes(1, 16);
    struct Case {
        const char* what;
        std::string file;  // compressed
        bool own;          // read with our decoder, as the fast path does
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
         CopyEnd::kMoreStreams, 16},
        {"zero bytes behind the band", fixture::Compress(band) + std::string(4, '\0'), true,
         CopyEnd::kOpenFailed, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.own ? ", our decoder" : ", libbzip2"));
        fixture::TempDir dir;
        const std::string name = (dir.path / "s_001.bz2").string();
        fixture::WriteFile(name, c.file);
        const std::string outName = (dir.path / "out").string();
        File output = OpenFile(outName, "wb");
        ASSERT_TRUE(output);
        KeptSegment segment;
        bzip2::Decoder decoder;
        CopyContext context;
        if (c.own) {
            ASSERT_TRUE(OpenSegmentForDecoder(segment.stream, name, decoder));
            context.fastPath = true;
        }  // else released: opened anew with libbzip2
        SegmentFacts facts;
        facts.columns = 4;
        facts.lines = 2;
        ImageSink sink;
        sink.descriptor = fileno(output.get());
        sink.offset = 100;
        sink.room = 16;
        WorkBuffer line;
        CarryOver carry;
        EXPECT_EQ(CopyImageData(segment, 0, name, header.size(), BandOf(facts), sink, line.data(),
                                carry, context),
                  c.end);
        EXPECT_EQ(sink.written, c.written);
        output.reset();
        EXPECT_EQ(fixture::ReadFile(outName).substr(100),
                  band.substr(header.size(), static_cast<std::size_t>(c.written)));
        CloseSegment(segment.stream);
    }
}

}  // namespace
