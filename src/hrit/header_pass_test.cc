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
    static HeaderBuffers buffers;
    static KeptSegments kept;
    const Outcome outcome = RunHeaderPass(segments, output, kept, work, buffers, facts);
    // The segments' streams are kept for the image pass, behind their headers, unless it failed.
    for (int p = 0; p < kSegmentCount; ++p) {
        const bool open = Succeeded(outcome) && segments.present[static_cast<std::size_t>(p)];
        EXPECT_EQ(IsOpen(kept[static_cast<std::size_t>(p)].stream), open) << p;
    }
    ReleaseKept(kept);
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
