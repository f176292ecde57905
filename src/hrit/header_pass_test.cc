#include "hrit/header_pass.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using fixture::Compress;
using fixture::Header;
using fixture::TypicalRecords;

// Segments 1 and 2 of NC 4, NL 2 in a temporary directory, discovered.
struct TwoSegments {
    TwoSegments() {
        for (int number = 1; number <= 2; ++number) {
            headers[number - 1] = Header(TypicalRecords(number, 4, 2));
            fixture::WriteFile(fixture::SegmentFile((dir.path / "s_").string(), number),
                               Compress(headers[number - 1] + fixture::ImageBytes(number, 16)));
        }
        segments = Discover((dir.path / "s_").string());
    }
    fixture::TempDir dir;
    std::string headers[2];
    SegmentSet segments;
};

struct PassResult {
    ExitStatus status;
    std::string err;  // the message the driver would print
};

PassResult RunPass(const SegmentSet& segments, std::FILE* output, SegmentFacts& facts) {
    static WorkBuffer work;
    static CombinedHeader header;
    static KeptSegments kept;
    const Outcome outcome = RunHeaderPass(segments, output, kept, work, header);
    facts = header.facts;
    // The segments' readers are kept for the image pass, behind their headers, unless it failed.
    for (int p = 0; p < kSegmentCount; ++p) {
        const bool open = Succeeded(outcome) && segments.present[static_cast<std::size_t>(p)];
        EXPECT_EQ(IsOpen(kept[static_cast<std::size_t>(p)].reader), open) << p;
    }
    ReleaseAllKept(kept);
    return {outcome.status, MessageText(outcome)};
}

TEST(HeaderPass, LeavesTheOutputBehindThePatchedHeaderAndHandsOnTheFacts) {
    TwoSegments set;
    fixture::MemoryOutput output(0, false);
    SegmentFacts facts;
    const PassResult outcome = RunPass(set.segments, output.file, facts);
    ASSERT_EQ(outcome.status, ExitStatus::kNormal);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(output.position, output.bytes.size());
    EXPECT_EQ(output.bytes.substr(4, 4),
              fixture::U32(static_cast<std::uint32_t>(output.bytes.size())));
    EXPECT_EQ(facts.headerLength[0], set.headers[0].size());
    EXPECT_EQ(facts.headerLength[1], set.headers[1].size());
    EXPECT_EQ(facts.headerLength[2], 0u);
    EXPECT_EQ(facts.columns, 4);
    EXPECT_EQ(facts.lines, 2);
}

TEST(HeaderPass, EndsOnAFailedWriteWithItsMessage) {
    // Segment 1 has seven records of type 0..128; then come the two merged records, the closing
    // record and the patch of the total header length.
    struct Case {
        int failingWrite;
        bool failingSeek;
        const char* err;
        std::size_t written;  // records written before the failure
    };
    const Case cases[] = {
        {1, false, "write header error!\n", 0},
        {5, false, "write header error!\n", 4},
        {8, false, "write compensation error!\n", 7},
        {9, false, "write time error!\n", 8},
        {10, false, "write quality error!\n", 9},
        {11, false, "", 10},
        {0, true, "", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingWrite);
        TwoSegments set;
        fixture::MemoryOutput output(c.failingWrite, c.failingSeek);
        SegmentFacts facts;
        const PassResult outcome = RunPass(set.segments, output.file, facts);
        EXPECT_EQ(outcome.status, ExitStatus::kOutputWrite);
        EXPECT_EQ(outcome.err, c.err);
        const std::vector<std::string> records =
            fixture::HeaderRecords(output.bytes, output.bytes.size());
        EXPECT_EQ(records.size(), c.written);
        std::size_t sum = 0;
        for (const std::string& record : records) sum += record.size();
        EXPECT_EQ(sum, output.bytes.size());
    }
}

TEST(HeaderPass, ReportsASegmentThatCannotBeOpenedAnyMore) {
    TwoSegments set;
    std::filesystem::remove(set.segments.names[1]);
    fixture::MemoryOutput output(0, false);
    SegmentFacts facts;
    const PassResult outcome = RunPass(set.segments, output.file, facts);
    EXPECT_EQ(outcome.status, ExitStatus::kSegmentOpen);
    EXPECT_EQ(outcome.err, "open input(2) file error!\n");
}

}  // namespace

namespace {

// The total header length is a 32-bit field: the combined header never grows beyond 4294967295
// bytes. A first segment whose records alone would make it longer ends the pass at the record that
// would, unwritten; one whose merged and closing records would, before any of them is written.
// Either way like a header that cannot be used. Each case reads over 4 GB of header records,
// made cheaply as repeated bzip2 blocks of 1300 records of the longest length each, into an
// output that only counts them.
TEST(HeaderPass, NeverGrowsTheCombinedHeaderBeyond4GiB) {
    constexpr std::uint64_t kMax = 4294967295;
    const std::string longest = fixture::Record(3, std::string(32764, 'x'));
    std::string block;
    for (int i = 0; i < 1300; ++i) block += longest;
    const std::string start = fixture::PrimaryHeader(0, 128) + fixture::ImageStructure(4, 2);
    const std::uint64_t longRecords = (kMax - start.size()) / longest.size();  // that still fit
    const std::string closing = fixture::Record(132, "QUALITY");
    const std::string compensation = fixture::Record(130, std::string(17, 'c'));
    struct Case {
        const char* name;
        std::string afterTheLongRecords;  // the records that follow the `longRecords` ones
        std::uint64_t written;
    };
    // With a record of `fill` bytes after them, the first segment's records are 10 bytes short
    // of the largest length; the compensation and closing records would then go beyond it.
    const std::uint64_t fill = kMax - 10 - start.size() - longRecords * longest.size();
    const Case cases[] = {
        {"a record of the first segment", longest + closing, start.size() + longRecords * 32767},
        {"the merged and closing records",
         fixture::Record(3, std::string(fill - 3, 'f')) + compensation + closing, kMax - 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t blocks = longRecords / 1300;
        std::string rest;
        for (std::uint64_t i = blocks * 1300; i < longRecords; ++i) rest += longest;
        rest += c.afterTheLongRecords + fixture::ImageBytes(1, 16);
        fixture::TempDir dir;
        fixture::WriteFile(fixture::SegmentFile((dir.path / "s_").string(), 1),
                           fixture::RepeatedBlocks({{start, 1}, {block, blocks}, {rest, 1}}));
        const SegmentSet segments = Discover((dir.path / "s_").string());
        fixture::MemoryOutput output(0, false, fixture::MemoryOutput::Mode::kCountOnly);
        SegmentFacts facts;
        const PassResult outcome = RunPass(segments, output.file, facts);
        EXPECT_EQ(outcome.status, ExitStatus::kSegmentRead);
        EXPECT_EQ(outcome.err, "read header(1) error!\n");
        EXPECT_EQ(output.written, c.written);
    }
}

}  // namespace
