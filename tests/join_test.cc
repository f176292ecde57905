// End-to-end runs of whole joins: the exact bytes of the output, the messages and the status, the
// same on one thread and on several.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "fixture.h"

namespace {

using fixture::BodyOf;
using fixture::Compress;
using fixture::Header;
using fixture::HeaderRecords;
using fixture::ImageBytes;
using fixture::Record;
using fixture::TotalHeaderLengthOf;
using fixture::TypicalRecords;
using fixture::U16;
using fixture::U32;
using fixture::U64;

const std::string kPrefix = "IMG_DK01IR1_200705010000_";

// The combined header expected for segments `present` of typical NC x NL segments: the first one's
// records adjusted for M = last bands, the merged records, the last one's closing record.
std::string ExpectedHeader(const std::set<int>& present, std::uint16_t columns,
                           std::uint16_t lines) {
    const int first = *present.begin();
    const int last = *present.rbegin();
    const auto m = static_cast<std::uint32_t>(last);
    std::string compensation = BodyOf(TypicalRecords(first, columns, lines), 130);
    std::string time = BodyOf(TypicalRecords(first, columns, lines), 131);
    for (const int number : present) {
        if (number == first) continue;
        compensation += BodyOf(TypicalRecords(number, columns, lines), 130);
        time += BodyOf(TypicalRecords(number, columns, lines), 131);
    }
    const std::vector<std::string> own = TypicalRecords(first, columns, lines);
    return Header({
        fixture::PrimaryHeader(0, std::uint64_t{columns} * lines * 16 * m),
        fixture::ImageStructure(columns, static_cast<std::uint16_t>(lines * m)),
        own[2],
        own[3],
        Record(4, "HRIT_MTSAT1_200705010000_DK01IR1"),
        own[5],
        Record(128, std::string("\0\1\0\1", 4)),
        Record(130, compensation),
        Record(131, time),
        TypicalRecords(last, columns, lines).back(),
    });
}

struct Join {
    fixture::TempDir dir;
    void Segment(int number, const std::string& compressed) {
        fixture::WriteFile(dir.path / fixture::SegmentFile(kPrefix, number), compressed);
    }
    void TypicalSegment(int number, std::uint16_t columns, std::uint16_t lines,
                        std::size_t imageBytes) {
        Segment(number, Compress(Header(TypicalRecords(number, columns, lines)) +
                                 ImageBytes(number, imageBytes)));
    }
    // Runs the join on one thread, and on several, which must give the same results.
    fixture::RunResult Run() {
        const fixture::ThreadedRuns runs = fixture::RunOnAnyThreads(dir.path, {kPrefix}, kPrefix);
        EXPECT_EQ(runs.differences, "");
        return runs.one;
    }
    std::string Output() { return fixture::ReadFile(dir.path / kPrefix); }
};

// Typical segments with `imageBytes` bytes of image data each, one stream per segment.
struct GeometryCase {
    const char* name;
    std::set<int> present;
    std::uint16_t columns;
    std::uint16_t lines;  // per band, as a 16-bit field (0xFFFE is -2)
    std::size_t imageBytes;
    const char* normalEnd;
    std::size_t fillBytes;  // of one missing band
};

TEST(Join, CombinesHeaderAndBandsWithFillForMissingSegments) {
    const GeometryCase cases[] = {
        {"only segment 1", {1}, 4, 2, 16, "Normal end (1-1).\n", 16},
        {"segments 1 and 3", {1, 3}, 4, 2, 16, "Normal end (1-3).\n", 16},
        {"segments 3 to 7", {3, 4, 5, 6, 7}, 4, 2, 16, "Normal end (3-7).\n", 16},
        {"segments 2 to 10", {2, 3, 4, 5, 6, 7, 8, 9, 10}, 3, 5, 30, "Normal end (2-10).\n", 30},
        {"only segment 10", {10}, 2, 1, 4, "Normal end (10-10).\n", 4},
        {"NL 0: no fill, the stream copied whole", {2, 4}, 4, 0, 5, "Normal end (2-4).\n", 0},
        {"NL negative: no fill", {2}, 4, 0xFFFE, 6, "Normal end (2-2).\n", 0},
        {"20 bytes for 16: all copied", {1, 2}, 4, 2, 20, "Normal end (1-2).\n", 16},
        {"the widest line", {2}, 32767, 1, 65534, "Normal end (2-2).\n", 65534},
        {"M x NL above 65535 keeps its low 16 bits",
         {1, 10},
         1,
         30000,
         60000,
         "Normal end (1-10).\n",
         60000},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Join join;
        for (const int number : c.present)
            join.TypicalSegment(number, c.columns, c.lines, c.imageBytes);
        const fixture::RunResult run = join.Run();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, c.normalEnd);
        EXPECT_EQ(run.out, "");
        std::string expected = ExpectedHeader(c.present, c.columns, c.lines);
        for (int number = 1; number <= *c.present.rbegin(); ++number) {
            expected += c.present.count(number) ? ImageBytes(number, c.imageBytes)
                                                : std::string(c.fillBytes, '\xFF');
        }
        EXPECT_EQ(join.Output(), expected);
    }
}

// Typical records of segment `number` (NC 4, NL 2) with its record of `type` replaced by the
// records `replacement` (none: removed).
std::vector<std::string> Replaced(int number, int type,
                                  const std::vector<std::string>& replacement) {
    std::vector<std::string> records;
    for (const std::string& record : TypicalRecords(number, 4, 2)) {
        if (static_cast<unsigned char>(record[0]) == type) {
            records.insert(records.end(), replacement.begin(), replacement.end());
        } else {
            records.push_back(record);
        }
    }
    return records;
}

std::string SegmentOf(int number, const std::vector<std::string>& records) {
    return Compress(Header(records) + ImageBytes(number, 16));
}

// The records of `type` in the combined header of a join's output, one after another.
std::string CombinedRecord(const std::string& output, int type) {
    std::string found;
    for (const std::string& record : HeaderRecords(output, TotalHeaderLengthOf(output))) {
        if (static_cast<unsigned char>(record[0]) == type) found += record;
    }
    return found.empty() ? "(none)" : found;
}

TEST(Join, RebuildsTheAnnotation) {
    const std::string nav145 = fixture::Navigation("GEOS(145.0)");
    const std::string annotation = TypicalRecords(1, 4, 2)[4];
    struct Case {
        const char* name;
        std::vector<std::string> records;       // of segment 1, whose type-4 record is replaced
        std::vector<std::string> laterRecords;  // of segment 2, ditto with its type-2 record
        std::string expected;
    };
    const Case cases[] = {
        {"typical", {annotation}, {}, Record(4, "HRIT_MTSAT1_200705010000_DK01IR1")},
        {"another satellite named before it",
         {nav145, annotation},
         {},
         Record(4, "HRIT_MTSAT2_200705010000_DK01IR1")},
        {"a later navigation record naming 140 does not set it back",
         {nav145, fixture::Navigation("GEOS(140.00)"), annotation},
         {},
         Record(4, "HRIT_MTSAT2_200705010000_DK01IR1")},
        {"another satellite named after it",
         {annotation, nav145},
         {},
         Record(4, "HRIT_MTSAT1_200705010000_DK01IR1")},
        {"140.000001 is 140 in single precision",
         {fixture::Navigation("GEOS(140.000001)"), annotation},
         {},
         Record(4, "HRIT_MTSAT1_200705010000_DK01IR1")},
        {"a projection name without a number",
         {fixture::Navigation("GEOS()"), annotation},
         {},
         Record(4, "HRIT_MTSAT1_200705010000_DK01IR1")},
        {"a projection name in lower case",
         {fixture::Navigation("geos(145.0)"), annotation},
         {},
         Record(4, "HRIT_MTSAT1_200705010000_DK01IR1")},
        {"a longitude that is not a number differs from 140",
         {fixture::Navigation("GEOS(nan)"), annotation},
         {},
         Record(4, "HRIT_MTSAT2_200705010000_DK01IR1")},
        {"a later segment's navigation has no influence",
         {annotation},
         {nav145},
         Record(4, "HRIT_MTSAT1_200705010000_DK01IR1")},
        {"30 characters",
         {Record(4, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123")},
         {},
         Record(4, "HRIT_MTSAT1_MNOPQRSTUVWXYEFGHIJK")},
        {"a NUL byte at offset 8",
         {Record(4, std::string("ABCDEFGH\0JKLMNOPQRSTUVWXYZ0123", 30))},
         {},
         Record(4, "HRIT_MTSAT1_EFGH")},
        {"shorter than 25 bytes", {Record(4, "ABCDEFGHIJ")}, {}, Record(4, "HRIT_MTSAT1_EFGHIJ")},
        {"empty", {Record(4, "")}, {}, Record(4, "HRIT_MTSAT1_")},
        {"a short text after a longer one: nothing of the longer one",
         {annotation, Record(4, "ABCDEFGHIJ")},
         {},
         Record(4, "HRIT_MTSAT1_200705010000_DK01IR1") + Record(4, "HRIT_MTSAT1_EFGHIJ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Join join;
        join.Segment(1, SegmentOf(1, Replaced(1, 4, c.records)));
        join.Segment(2, SegmentOf(2, c.laterRecords.empty() ? TypicalRecords(2, 4, 2)
                                                            : Replaced(2, 2, c.laterRecords)));
        ASSERT_EQ(join.Run().status, 0);
        const std::string output = join.Output();
        EXPECT_EQ(CombinedRecord(output, 4), c.expected);
        EXPECT_EQ(TotalHeaderLengthOf(output) + 32, output.size());
    }
}

// Each of the two merged types in turn: segments 1 and 2 hold the records of the case, segment 3
// its typical one; the other type is merged from the typical records all the while.
TEST(Join, MergesCompensationAndObservationTimeRecords) {
    for (const int type : {130, 131}) {
        const int other = type == 130 ? 131 : 130;
        const std::string body1 = BodyOf(TypicalRecords(1, 4, 2), type);
        const std::string body2 = BodyOf(TypicalRecords(2, 4, 2), type);
        const std::string body3 = BodyOf(TypicalRecords(3, 4, 2), type);
        struct Case {
            const char* name;
            std::vector<std::string> first;   // segment 1's records of the type
            std::vector<std::string> second;  // segment 2's
            std::string expected;
        };
        const Case cases[] = {
            {"one each",
             {Record(type, body1)},
             {Record(type, body2)},
             Record(type, body1 + body2 + body3)},
            {"two in the first segment: the second starts it",
             {Record(type, "A"), Record(type, "B")},
             {Record(type, body2)},
             Record(type, "B" + body2 + body3)},
            {"two in a later segment: both appended",
             {Record(type, body1)},
             {Record(type, "C"), Record(type, "D")},
             Record(type, body1 + "CD" + body3)},
            {"none in the first segment: the next one starts it",
             {},
             {Record(type, body2)},
             Record(type, body2 + body3)},
            {"empty bodies", {Record(type, "")}, {Record(type, "")}, Record(type, body3)},
        };
        std::string otherMerged;
        for (int number = 1; number <= 3; ++number) {
            otherMerged += BodyOf(TypicalRecords(number, 4, 2), other);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(type));
            Join join;
            join.Segment(1, SegmentOf(1, Replaced(1, type, c.first)));
            join.Segment(2, SegmentOf(2, Replaced(2, type, c.second)));
            join.TypicalSegment(3, 4, 2, 16);
            ASSERT_EQ(join.Run().status, 0);
            const std::string output = join.Output();
            EXPECT_EQ(CombinedRecord(output, type), c.expected);
            EXPECT_EQ(CombinedRecord(output, other), Record(other, otherMerged));
            EXPECT_EQ(TotalHeaderLengthOf(output) + 48, output.size());
        }
    }
}

TEST(Join, LeavesOutAMergedRecordThatNoSegmentHas) {
    Join join;
    join.Segment(1, SegmentOf(1, Replaced(1, 131, {})));
    join.Segment(2, SegmentOf(2, Replaced(2, 131, {})));
    ASSERT_EQ(join.Run().status, 0);
    const std::string output = join.Output();
    const std::vector<std::string> records = HeaderRecords(output, TotalHeaderLengthOf(output));
    ASSERT_EQ(records.size(), 9u);
    EXPECT_EQ(records[7], Record(130, BodyOf(TypicalRecords(1, 4, 2), 130) +
                                          BodyOf(TypicalRecords(2, 4, 2), 130)));
    EXPECT_EQ(records[8], TypicalRecords(2, 4, 2).back());
    EXPECT_EQ(TotalHeaderLengthOf(output) + 32, output.size());
}

TEST(Join, WritesRecordsOfEveryLengthAndUnusualOrders) {
    // Two primary headers: both written, each with its own data field length times M; the second
    // one's total header length is the one the image pass skips by.
    std::vector<std::string> records = TypicalRecords(1, 4, 2);
    const std::string big = Record(3, std::string(32764, 'x'));  // the longest record there is
    records.insert(records.begin() + 1, fixture::PrimaryHeader(0, 7));
    records.insert(records.begin() + 3, 3, big);  // a header longer than any one read of it
    records.back() = Record(200, "closing of another type");
    std::string header = Header(records);
    header.replace(16 + 4, 4, U32(static_cast<std::uint32_t>(header.size())));
    header.replace(4, 4, U32(9999));
    // A later segment may begin with another record than its primary header.
    std::vector<std::string> later = TypicalRecords(2, 4, 2);
    std::swap(later[0], later[1]);
    std::string header2;
    for (const std::string& record : later) header2 += record;
    header2.replace(later[0].size() + 4, 4, U32(static_cast<std::uint32_t>(header2.size())));
    Join join;
    join.Segment(1, Compress(header + ImageBytes(1, 16)));
    join.Segment(2, Compress(header2 + ImageBytes(2, 16)));
    const fixture::RunResult run = join.Run();
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string output = join.Output();
    const std::vector<std::string> written = HeaderRecords(output, TotalHeaderLengthOf(output));
    ASSERT_EQ(written.size(), 14u);
    EXPECT_EQ(written[0].substr(8), U64(4 * 2 * 16 * 2));
    EXPECT_EQ(written[1], fixture::PrimaryHeader(static_cast<std::uint32_t>(header.size()), 14));
    EXPECT_EQ(written[3], big);
    EXPECT_EQ(written[5], big);
    EXPECT_EQ(written[13], TypicalRecords(2, 4, 2).back());
    EXPECT_EQ(output.substr(TotalHeaderLengthOf(output)), ImageBytes(1, 16) + ImageBytes(2, 16));
}

// A total header length shorter than the header records that the header pass reads: the image
// data begin inside the records, and every byte from there on is image data, the records that
// follow included, up to the end of the segment's stream. The bytes between the two come from what
// the header pass kept of the segment when the header is short enough, or from the segment opened
// anew when it is not; either way the output is the same.
TEST(Join, ImageDataStartingInsideTheHeaderRecords) {
    // Segment 1's content with its total header length set to `headerLength`.
    const auto withHeaderLength = [](std::vector<std::string> records, std::uint32_t headerLength) {
        std::string content = Header(records) + ImageBytes(1, 16);
        content.replace(4, 4, U32(headerLength));
        return content;
    };
    std::vector<std::string> longRecords = TypicalRecords(1, 4, 2);
    longRecords.insert(longRecords.begin() + 2, 3, Record(3, std::string(32764, 'L')));
    const std::uint32_t twoRecords = 16 + 9;  // behind the primary header and image structure
    struct Case {
        const char* name;
        std::string content;  // of segment 1
        std::uint32_t headerLength;
        bool segment2;
    };
    const Case cases[] = {
        {"behind the first two records", withHeaderLength(TypicalRecords(1, 4, 2), twoRecords),
         twoRecords, false},
        {"at the start of the segment", withHeaderLength(TypicalRecords(1, 4, 2), 0), 0, false},
        {"inside the closing record",
         withHeaderLength(TypicalRecords(1, 4, 2),
                          static_cast<std::uint32_t>(Header(TypicalRecords(1, 4, 2)).size() - 2)),
         static_cast<std::uint32_t>(Header(TypicalRecords(1, 4, 2)).size() - 2), false},
        {"a header of 98 kB, more than is kept", withHeaderLength(longRecords, twoRecords),
         twoRecords, false},
        {"the band of the next segment behind all of them",
         withHeaderLength(TypicalRecords(1, 4, 2), twoRecords), twoRecords, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Join join;
        join.Segment(1, Compress(c.content));
        if (c.segment2) join.TypicalSegment(2, 4, 2, 16);
        const fixture::RunResult run = join.Run();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, c.segment2 ? "Normal end (1-2).\n" : "Normal end (1-1).\n");
        const std::string output = join.Output();
        EXPECT_EQ(output.substr(TotalHeaderLengthOf(output)),
                  c.content.substr(c.headerLength) + (c.segment2 ? ImageBytes(2, 16) : ""));
    }
}

TEST(Join, CopiesEveryStreamOfASegment) {
    const std::string header = Header(TypicalRecords(1, 4, 2));
    const std::string image = ImageBytes(1, 16);
    const std::size_t h = header.size();
    struct Case {
        const char* name;
        std::string content;  // decompressed segment
        std::vector<std::size_t> cuts;
        std::string expectedImage;
    };
    // A primary header that claims header bytes more than the records hold (6, or so many that the
    // skip takes more than one read): the image pass skips them as header bytes, unless its stream
    // ends first.
    std::string padded = header + "PADPAD";
    padded.replace(4, 4, U32(static_cast<std::uint32_t>(h + 6)));
    std::string longPadded = header + std::string(70000, 'P');
    longPadded.replace(4, 4, U32(static_cast<std::uint32_t>(h + 70000)));
    const Case cases[] = {
        {"split inside a line", header + image, {h + 5}, image},
        {"split at a line's end", header + image, {h + 8}, image},
        {"an empty stream between", header + image, {h + 3, h + 3}, image},
        {"four streams", header + image, {h + 1, h + 9, h + 15}, image},
        {"surplus bytes in the last stream", header + image + "xyz", {h + 4}, image + "xyz"},
        {"padding after the closing record", padded + image, {}, image},
        {"a skip that ends with its stream", padded + image, {h + 2}, "DPAD" + image},
        {"a skip longer than one read that ends with its stream in the first",
         longPadded + image,
         {h + 2},
         std::string(69998, 'P') + image},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Join join;
        join.Segment(1, fixture::CompressPieces(c.content, c.cuts));
        const fixture::RunResult run = join.Run();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "Normal end (1-1).\n");
        const std::string output = join.Output();
        EXPECT_EQ(output.substr(TotalHeaderLengthOf(output)), c.expectedImage);
    }
}

std::string Concatenated(const std::vector<std::string>& records) {
    std::string bytes;
    for (const std::string& record : records) bytes += record;
    return bytes;
}

// A bzip2 stream of `data` whose end-of-stream mark is cut off: every byte of `data` can be read,
// and a read that asks for more fails.
std::string WithoutStreamEnd(const std::string& data) {
    const std::string stream = Compress(data);
    return stream.substr(0, stream.size() - 4);
}

// What the output holds when the run fails on segment 2's header after segment 1's was read:
// segment 1's records of type 0..128, adjusted for M = 2, with no total header length patch.
std::string WrittenBeforeSecondHeader() {
    const std::vector<std::string> combined = HeaderRecords(ExpectedHeader({1, 2}, 4, 2), 1000);
    std::string written;
    for (std::size_t r = 0; r < 7; ++r) written += combined[r];
    written.replace(4, 4, U32(static_cast<std::uint32_t>(Header(TypicalRecords(1, 4, 2)).size())));
    return written;
}

TEST(Join, EndsOnTheFirstFailureWithItsStatusAndMessage) {
    const std::string typical1 = SegmentOf(1, TypicalRecords(1, 4, 2));
    const std::string header2 = Header(TypicalRecords(2, 4, 2));
    const std::string image1 = ImageBytes(1, 16);
    const std::string image2 = ImageBytes(2, 16);
    const std::string before2 = WrittenBeforeSecondHeader();
    const std::string header12 = ExpectedHeader({1, 2}, 4, 2);
    const std::string imageStructure = TypicalRecords(2, 4, 2)[1];
    const auto records2 = [](std::size_t count) {
        const std::vector<std::string> all = TypicalRecords(2, 4, 2);
        return std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(count));
    };
    const std::size_t body130 = BodyOf(TypicalRecords(1, 4, 2), 130).size();
    // Segment 1 with its image structure record before its primary header.
    std::vector<std::string> primaryLater = TypicalRecords(1, 4, 2);
    std::swap(primaryLater[0], primaryLater[1]);
    // Its second stream holds image bytes 4..15 in some 50 bytes; the cut leaves its first 20.
    const std::string cut2 = fixture::CompressPieces(header2 + image2, {header2.size() + 4});
    struct Case {
        const char* name;
        std::string segment1;
        std::string segment2;
        int status;
        std::string err;
        std::string output;
    };
    const Case cases[] = {
        // Reading the header records.
        {"an empty stream", Compress(""), "", 3, "read header(1) error!\n", ""},
        {"an empty file", "", "", 3, "read header(1) error!\n", ""},
        {"no bzip2 data", "not bzip2 at all", "", 3, "read header(1) error!\n", ""},
        {"a file that ends after a record", typical1, WithoutStreamEnd(Header(records2(3))), 3,
         "read header(2) error!\n", before2},
        {"a file that ends after a type byte", typical1,
         WithoutStreamEnd(Header(records2(3)) + "\x05"), 3, "", before2},
        {"a record length of 2", typical1,
         Compress(Header(records2(3)) + fixture::RecordWithLength(5, 2, "")), 3, "", before2},
        {"a record length of 0x8000", typical1,
         Compress(Header(records2(3)) + fixture::RecordWithLength(5, 0x8000, "x")), 3, "", before2},
        {"a record length of 0xFFFF with more bytes than that behind it", typical1,
         Compress(Header(records2(3)) + fixture::RecordWithLength(5, 0xFFFF, "") +
                  std::string(70000, 'x')),
         3, "", before2},
        {"a header in a stream of its own", typical1,
         fixture::CompressPieces(header2 + image2, {header2.size()}), 3, "", before2},
        // Header content that cannot be used.
        {"a first record that is no primary header", SegmentOf(1, Replaced(1, 0, {})), "", 3,
         "read header(1) error!\n", ""},
        {"a primary header that is not the first record",
         Compress(Concatenated(primaryLater) + image1), "", 3, "read header(1) error!\n", ""},
        {"a short primary header", SegmentOf(1, Replaced(1, 0, {Record(0, std::string(12, '\0'))})),
         "", 3, "read header(1) error!\n", ""},
        {"a short primary header later", typical1,
         SegmentOf(2, Replaced(2, 0, {Record(0, std::string(12, '\0'))})), 3,
         "read header(2) error!\n", before2},
        {"a short image structure", typical1,
         SegmentOf(2, Replaced(2, 1, {Record(1, "\x10\x00\x04\x00")})), 3, "read header(2) error!\n",
         before2},
        {"NC 0", typical1, SegmentOf(2, Replaced(2, 1, {fixture::ImageStructure(0, 2)})), 3,
         "read header(2) error!\n", before2},
        {"NC negative", typical1, SegmentOf(2, Replaced(2, 1, {fixture::ImageStructure(0x8000, 2)})),
         3, "read header(2) error!\n", before2},
        {"a short segment identification", typical1,
         SegmentOf(2, Replaced(2, 128, {Record(128, "abc")})), 3, "read header(2) error!\n", before2},
        {"no primary header", typical1, Compress(Concatenated(Replaced(2, 0, {})) + image2), 3,
         "read header(2) error!\n", before2},
        {"no image structure anywhere", SegmentOf(1, Replaced(1, 1, {})),
         SegmentOf(2, Replaced(2, 1, {})), 3, "read header(2) error!\n",
         [&] {
             std::string written = before2;
             written.erase(16, imageStructure.size());
             written.replace(4, 4, U32(static_cast<std::uint32_t>(
                                       Header(Replaced(1, 1, {})).size())));
             return written;
         }()},
        {"a merged record beyond 32767 bytes", typical1,
         SegmentOf(2, Replaced(2, 130, {Record(130, std::string(32765 - body130, 'c'))})), 3,
         "read header(2) error!\n", before2},
        // Reading the image data.
        {"12 image bytes for 16", Compress(Header(TypicalRecords(1, 4, 2)) + image1.substr(0, 12)),
         SegmentOf(2, TypicalRecords(2, 4, 2)), 3, "read image(1) error!\n",
         header12 + image1.substr(0, 12)},
        {"a file cut inside a stream", typical1, cut2.substr(0, cut2.size() - 30), 3,
         "read image(2) error!\n", header12 + image1 + image2.substr(0, 4)},
        {"zero bytes after the last stream", typical1 + std::string(4, '\0'), "", 3,
         "read image(1) error!\n", ExpectedHeader({1}, 4, 2) + image1},
        {"the start of a stream after the last one", typical1 + "BZh", "", 3,
         "read image(1) error!\n", ExpectedHeader({1}, 4, 2) + image1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Join join;
        join.Segment(1, c.segment1);
        if (!c.segment2.empty()) join.Segment(2, c.segment2);
        const fixture::RunResult run = join.Run();
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(join.Output(), c.output);
    }
}

TEST(Join, AcceptsAMergedRecordOfExactly32767Bytes) {
    const std::size_t body130 = BodyOf(TypicalRecords(1, 4, 2), 130).size();
    Join join;
    join.TypicalSegment(1, 4, 2, 16);
    join.Segment(2,
                 SegmentOf(2, Replaced(2, 130, {Record(130, std::string(32764 - body130, 'c'))})));
    ASSERT_EQ(join.Run().status, 0);
    const std::string merged = CombinedRecord(join.Output(), 130);
    EXPECT_EQ(merged.size(), 32767u);
    EXPECT_EQ(merged.substr(0, 3), "\x82\x7F\xFF");
}

// The data field length of the first segment's primary header times M, as a 64-bit number: the
// product is not kept to 32 bits, and one that does not fit 64 bits keeps its low 64 bits.
TEST(Join, MultipliesTheDataFieldLengthIn64Bits) {
    struct Case {
        const char* name;
        std::uint64_t length;  // of segment 1
        int last;              // M
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"2^31 x 2 is 2^32", std::uint64_t{1} << 31, 2, std::uint64_t{1} << 32},
        {"above 2^32 before the product", (std::uint64_t{1} << 32) + 1, 3,
         (std::uint64_t{3} << 32) + 3},
        {"the largest length x 3 wraps", ~std::uint64_t{0}, 3, ~std::uint64_t{0} - 2},
        {"(2^63 + 5) x 10 wraps to 50", (std::uint64_t{1} << 63) + 5, 10, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Join join;
        join.Segment(1, SegmentOf(1, Replaced(1, 0, {fixture::PrimaryHeader(0, c.length)})));
        join.TypicalSegment(c.last, 4, 2, 16);
        ASSERT_EQ(join.Run().status, 0);
        const std::string primary = CombinedRecord(join.Output(), 0);
        ASSERT_EQ(primary.size(), 16u);
        EXPECT_EQ(primary.substr(8), U64(c.expected));
    }
}

// NC and NL for the image pass, fill lines included, are those of the last image structure record
// read, here the last segment's; the combined header keeps the first segment's NC and its NL times
// M. Segment 1 (NC 4, NL 2) holds 32 image bytes, so that its stream covers the 30 bytes expected
// of a band of NC 3 and NL 5.
TEST(Join, TakesTheImageGeometryFromTheLastImageStructureRead) {
    Join join;
    join.TypicalSegment(1, 4, 2, 32);
    join.TypicalSegment(3, 3, 5, 30);
    const fixture::RunResult run = join.Run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Normal end (1-3).\n");
    EXPECT_EQ(join.Output(), ExpectedHeader({1, 3}, 4, 2) + ImageBytes(1, 32) +
                                 std::string(30, '\xFF') + ImageBytes(3, 30));
}

TEST(Join, JoinsARealisticImageWithOneSegmentMissing) {
    const std::uint16_t columns = 2750;
    const std::uint16_t lines = 275;
    const std::size_t bandBytes = std::size_t{columns} * lines * 2;
    std::set<int> present;
    Join join;
    for (int number = 1; number <= 10; ++number) {
        if (number == 6) continue;
        present.insert(number);
        join.TypicalSegment(number, columns, lines, bandBytes);
    }
    const fixture::RunResult run = join.Run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Normal end (1-10).\n");
    std::string expected = ExpectedHeader(present, columns, lines);
    for (int number = 1; number <= 10; ++number) {
        expected += number == 6 ? std::string(bandBytes, '\xFF') : ImageBytes(number, bandBytes);
    }
    const std::string output = join.Output();
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected);
}

// Junk bits between two whole blocks of a segment: libbzip2 fails where they start, and every run
// ends as the reference does, whatever the threads and the decoder, with what came before them.
TEST(Join, EndsWhereJunkLiesBetweenTwoBlocks) {
    const std::uint16_t columns = 100;
    const std::uint16_t lines = 30;  // bands of 6000 bytes
    const std::string header2 = Header(TypicalRecords(2, columns, lines));
    const std::string image2 = ImageBytes(2, 6000);
    // Segment 2 in blocks: its header and 1000 image bytes, then 1000 image bytes a block; five
    // junk bits behind the third.
    std::vector<std::string> pieces = {header2 + image2.substr(0, 1000)};
    for (std::size_t at = 1000; at < image2.size(); at += 1000) {
        pieces.push_back(image2.substr(at, 1000));
    }
    const fixture::BlockLayout layout = fixture::SplicedStreams({pieces}, 1);
    Join join;
    join.TypicalSegment(1, columns, lines, 6000);
    join.Segment(2, fixture::WithBitsInserted(layout, layout.blockBits[3], 0x15, 5));
    const fixture::RunResult run = join.Run();
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "read image(2) error!\n");
    EXPECT_EQ(run.out, "");
    // The combined header and band 1 at least, and nothing of segment 2 beyond the junk.
    const std::string before = ExpectedHeader({1, 2}, columns, lines) + ImageBytes(1, 6000);
    const std::string most = before + image2.substr(0, 3000);
    const std::string output = join.Output();
    EXPECT_GE(output.size(), before.size());
    EXPECT_TRUE(most.compare(0, output.size(), output) == 0);
}

}  // namespace
