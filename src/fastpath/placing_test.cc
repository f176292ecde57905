#include "fastpath/placing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fastpath/band_stage.h"
#include "fixture.h"
#include "io/file.h"
#include "segments/libbzip2_reader.h"

namespace {

// A join whose band 1 (of NC 4 x NL 2: 16 bytes) lies at 100 + 16 of `output`, segment 1's total
// header length `headerLength`: as far as placing needs one.
struct PlacedJoin {
    std::unique_ptr<FastJoin> join = std::make_unique<FastJoin>();
    File output;

    PlacedJoin(const std::string& name, std::uint32_t headerLength)
        : output(OpenFile(name, "w+b")) {
        static CombinedHeader header;
        header.facts.headerLength[1] = headerLength;
        join->header = &header;
        join->output = fileno(output.get());
        join->band = {2, 8, 16};
        join->imageStart = 100;
    }
};

// Every kind of unit places its bytes through one function, at their offset in the band, and
// never beyond it.
TEST(Placing, PutsBytesAtTheirPlaceInTheBand) {
    const fixture::TempDir dir;
    const std::string name = (dir.path / "out").string();
    PlacedJoin placed(name, 10);
    FastJoin& join = *placed.join;
    const auto* bytes = reinterpret_cast<const unsigned char*>("abcdefghijklmnopq");
    EXPECT_EQ(PlaceInBand(join, 1, 4, bytes, 12), Departure::kNone);
    EXPECT_EQ(PlaceInBand(join, 1, 5, bytes, 12), Departure::kBeyondBand);
    EXPECT_EQ(PlaceInBand(join, 1, 17, bytes, 1), Departure::kBeyondBand);
    EXPECT_EQ(PlaceInBand(join, 1, 16, bytes, 0), Departure::kNone);
    // Segment bytes from 8 on: the two before its total header length are passed.
    EXPECT_EQ(PlaceSegmentBytes(join, 1, 8, bytes, 4), Departure::kNone);
    EXPECT_EQ(PlaceSegmentBytes(join, 1, 0, bytes, 10), Departure::kNone);  // all header
    EXPECT_EQ(PlaceSegmentBytes(join, 1, 20, bytes, 7), Departure::kBeyondBand);
    // A sink over the band writes piece after piece, and not beyond it.
    BandPlace sink{&join, 0};
    EXPECT_TRUE(WritePiece(sink, bytes, 10));
    EXPECT_FALSE(Whole(sink));
    EXPECT_TRUE(WritePiece(sink, bytes + 10, 6));
    EXPECT_TRUE(Whole(sink));
    EXPECT_FALSE(WritePiece(sink, bytes, 1));
    placed.output.reset();
    const std::string written = fixture::ReadFile(name);
    ASSERT_EQ(written.size(), 132u);
    EXPECT_EQ(written.substr(100, 16), "abcdefghijklmnop");
    EXPECT_EQ(written.substr(116, 16), "cd" + std::string(2, '\0') + "abcdefghijkl");
}

// A segment joined whole from a reader of its decompressed bytes: exactly one band behind its
// header, else the join departs for the reason given.
TEST(Placing, JoinsABandWholeFromAReader) {
    struct Case {
        const char* what;
        std::string content;  // the segment's decompressed bytes
        bool whole;
    };
    const std::string header(10, 'h');
    const Case cases[] = {
        {"one band", header + "0123456789abcdef", true},
        {"a byte short", header + "0123456789abcde", false},
        {"a byte more", header + "0123456789abcdefg", false},
        {"a header cut short", "hhhh", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fixture::TempDir dir;
        const std::string segment = (dir.path / "segment").string();
        fixture::WriteFile(segment, fixture::Compress(c.content));
        const std::string name = (dir.path / "out").string();
        PlacedJoin placed(name, 10);
        FastJoin& join = *placed.join;
        Libbzip2Reader reader;
        ASSERT_TRUE(OpenLibbzip2Reader(reader, segment));
        unsigned char buffer[3];
        JoinBandWhole(join, 1, Departure::kLibbzip2Failed, [&](BandPlace& place) {
            return CopyBandFrom(reader, join, 1, place, buffer, sizeof buffer);
        });
        const JoinLock lock(join);
        EXPECT_EQ(join.work[1].state == SegmentState::kJoinedWhole, c.whole);
        EXPECT_EQ(Stopped(join), !c.whole);
        EXPECT_EQ(join.departure, c.whole ? Departure::kNone : Departure::kLibbzip2Failed);
        EXPECT_EQ(join.work[1].writers, 0);
        if (c.whole) {
            EXPECT_EQ(fixture::ReadFile(name).substr(116), "0123456789abcdef");
        }
    }
}

}  // namespace
