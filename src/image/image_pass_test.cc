/*
 * Runs the image pass on small compressed segment files and checks the output bytes, the number of
 * writes and the outcome. Position 0 has no file, so the output starts with a fill band, followed
 * by segments 2 and 3. A line is 4 x 2 = 8 bytes and a band 16, from which the expected sizes
 * follow.
 */
#include "image/image_pass.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// Segments 2 and 3 of NC 4, NL 2 with 16 image bytes each, discovered, and their facts.
struct Segments {
    Segments() {
        for (int number = 2; number <= 3; ++number) {
            const std::string header = fixture::Header(fixture::TypicalRecords(number, 4, 2));
            fixture::WriteFile(fixture::SegmentFile((dir.path / "s_").string(), number),
                               fixture::Compress(header + fixture::ImageBytes(number, 16)));
            // The facts are indexed from 0: segment 2 goes to index 1.
            facts.headerLength[static_cast<std::size_t>(number - 1)] =
                static_cast<std::uint32_t>(header.size());
        }
        facts.columns = 4;
        facts.lines = 2;
        segments = Discover((dir.path / "s_").string());
    }
    fixture::TempDir dir;
    SegmentSet segments;
    SegmentFacts facts;
};

struct PassResult {
    ExitStatus status;
    std::string err;  // the message the driver would print
};

PassResult RunPass(const Segments& set, std::FILE* output) {
    // Shared by all calls, so each pass must leave every reader closed for the next one, which the
    // loop below checks.
    static WorkBuffer work;
    static KeptSegments kept;  // none kept: every segment is opened anew
    const Outcome outcome = RunImagePass(set.segments, set.facts, output, kept, work);
    for (const KeptSegment& segment : kept) EXPECT_EQ(segment.reader.file, nullptr);
    return {outcome.status, MessageText(outcome)};
}

TEST(ImagePass, WritesOneLineAtATime) {
    Segments set;
    fixture::MemoryOutput output(0, false);
    const PassResult outcome = RunPass(set, output.file);
    EXPECT_EQ(outcome.status, ExitStatus::kNormal);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(output.bytes,
              std::string(16, '\xFF') + fixture::ImageBytes(2, 16) + fixture::ImageBytes(3, 16));
    // Three bands of two lines, one write per line.
    EXPECT_EQ(output.writes, 6);
}

TEST(ImagePass, EndsOnAFailedWriteWithTheSegmentNumber) {
    // When write k fails, k - 1 whole lines are stored: the sixth leaves 5 x 8 = 40 bytes and
    // falls in the band of segment 3.
    const struct {
        int failingWrite;
        const char* err;
        std::size_t written;
    } cases[] = {
        {1, "write image(1) error!\n", 0},   // a fill line
        {2, "write image(1) error!\n", 8},   // the second fill line
        {3, "write image(2) error!\n", 16},  // an image line
        {6, "write image(3) error!\n", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingWrite);
        Segments set;
        fixture::MemoryOutput output(c.failingWrite, false);
        const PassResult outcome = RunPass(set, output.file);
        EXPECT_EQ(outcome.status, ExitStatus::kOutputWrite);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(output.bytes.size(), c.written);
    }
}

TEST(ImagePass, EndsSilentlyWhenASegmentCannotBeOpenedAnyMore) {
    Segments set;
    // Removed only after discovery, so segment 3 still counts as present and the pass tries to
    // open it.
    std::filesystem::remove(set.segments.names[2]);
    fixture::MemoryOutput output(0, false);
    const PassResult outcome = RunPass(set, output.file);
    EXPECT_EQ(outcome.status, ExitStatus::kSegmentOpen);
    EXPECT_EQ(outcome.err, "");
    // The fill band and segment 2, 16 bytes each, were written before the failure.
    EXPECT_EQ(output.bytes.size(), 32u);
}

}  // namespace
