#include "hrit/header_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "hrit/header_assembly.h"

namespace {

using fixture::Header;
using fixture::ImageStructure;
using fixture::PrimaryHeader;
using fixture::Record;
using fixture::TypicalRecords;

// The header records of each present segment, by segment number (1..10), in order.
using Segments = std::vector<std::pair<int, std::vector<std::string>>>;

// What the assembly made of the records of `segments`, handed to it in order.
struct Built {
    int failsFor = 0;          // the segment number whose header cannot be used, or 0
    bool finished = false;     // the combined header was assembled whole
    std::string written;       // the ordinary records written, as they stood then
    std::uint32_t length = 0;  // the total header length set
    std::string compensation;  // the merged records
    std::string observationTime;
    SegmentFacts facts;
};

// The records of a header as its segment holds them: its primary header's total header length
// set to the size of all of them.
std::vector<std::string> Patched(const std::vector<std::string>& records) {
    const std::string header = Header(records);
    return fixture::HeaderRecords(header, header.size());
}

// The records of each segment, from the lists.
struct ListedRecords {
    const Segments& segments;
    CombinedHeader& header;
    std::uint64_t writtenBefore = 0;  // as if so many bytes of records had been written already
    const std::vector<std::string>* current = nullptr;
    std::size_t next = 0;
};

bool StartRecords(ListedRecords& records, int position) {
    if (records.current == nullptr) records.header.writtenLength = records.writtenBefore;
    for (const auto& [number, list] : records.segments) {
        if (number == position + 1) records.current = &list;
    }
    records.next = 0;
    return true;
}

RecordRead NextRecord(ListedRecords& records, unsigned char* record) {
    if (records.next == records.current->size()) return RecordRead::kTypeFailed;
    const std::string& bytes = (*records.current)[records.next++];
    std::memcpy(record, bytes.data(), bytes.size());
    return RecordRead::kRead;
}

// Each piece written, apart.
struct PieceSink {
    std::vector<std::string> pieces;
    std::uint32_t length = 0;
};

bool WriteHeaderPiece(PieceSink& sink, const unsigned char* bytes, std::size_t n) {
    sink.pieces.emplace_back(reinterpret_cast<const char*>(bytes), n);
    return true;
}

bool PatchTotalHeaderLength(PieceSink& sink, std::uint32_t length) {
    sink.length = length;
    return true;
}

Built Build(const Segments& segments, std::uint64_t writtenBefore = 0) {
    SegmentSet set;
    for (const auto& [number, records] : segments) {
        set.present[static_cast<std::size_t>(number - 1)] = true;
        if (set.first < 0) set.first = number - 1;
        set.last = number - 1;
    }
    static CombinedHeader header;
    static WorkBuffer work;
    ListedRecords records{segments, header, writtenBefore};
    PieceSink sink;
    const Outcome outcome = AssembleHeader(set, records, sink, work, header);
    Built built;
    if (!Succeeded(outcome)) {
        EXPECT_EQ(outcome.status, ExitStatus::kSegmentRead);
        EXPECT_EQ(outcome.message, kReadHeaderError);
        built.failsFor = outcome.position + 1;
        return built;
    }
    built.finished = true;
    built.length = sink.length;
    built.compensation.assign(reinterpret_cast<const char*>(header.compensation.bytes.data()),
                              static_cast<std::size_t>(header.compensation.length));
    built.observationTime.assign(reinterpret_cast<const char*>(header.observationTime.bytes.data()),
                                 static_cast<std::size_t>(header.observationTime.length));
    // The ordinary records, then the merged records there are, then the closing record.
    const std::size_t after = std::size_t{1} + (built.compensation.empty() ? 0u : 1u) +
                              (built.observationTime.empty() ? 0u : 1u);
    for (std::size_t i = 0; i + after < sink.pieces.size(); ++i) built.written += sink.pieces[i];
    built.facts = header.facts;
    return built;
}

// Segments 3 to 7 of NC 4, NL 2: segment 3's ordinary records adjusted for M = 7 (segment number
// 7, not the five present), the merged records holding segment 3's whole record and the bodies of
// the later ones, the facts of every segment.
TEST(HeaderRules, CombineTheSegmentsRecords) {
    Segments segments;
    for (int number = 3; number <= 7; ++number) {
        segments.emplace_back(number, Patched(TypicalRecords(number, 4, 2)));
    }
    const Built built = Build(segments);
    ASSERT_EQ(built.failsFor, 0);
    const std::vector<std::string>& own = segments[0].second;
    const std::string written =
        PrimaryHeader(static_cast<std::uint32_t>(Header(own).size()), 128 * 7) +
        ImageStructure(4, 14) + own[2] + own[3] + Record(4, "HRIT_MTSAT1_200705010000_DK01IR1") +
        own[5] + Record(128, std::string("\0\1\0\1", 4));
    EXPECT_EQ(built.written, written);
    std::string compensation = own[8];
    std::string time = own[9];
    for (int number = 4; number <= 7; ++number) {
        compensation += fixture::BodyOf(TypicalRecords(number, 4, 2), 130);
        time += fixture::BodyOf(TypicalRecords(number, 4, 2), 131);
    }
    compensation.replace(1, 2, fixture::U16(static_cast<std::uint32_t>(compensation.size())));
    time.replace(1, 2, fixture::U16(static_cast<std::uint32_t>(time.size())));
    EXPECT_EQ(built.compensation, compensation);
    EXPECT_EQ(built.observationTime, time);
    ASSERT_TRUE(built.finished);
    EXPECT_EQ(built.length,
              written.size() + compensation.size() + time.size() + Record(132, "QUALITY 7").size());
    EXPECT_EQ(built.facts.combinedHeaderLength, built.length);
    for (int number = 3; number <= 7; ++number) {
        EXPECT_EQ(built.facts.headerLength[static_cast<std::size_t>(number - 1)],
                  Header(TypicalRecords(number, 4, 2)).size());
    }
    EXPECT_EQ(built.facts.columns, 4);
    EXPECT_EQ(built.facts.lines, 2);
}

// The annotation is rebuilt with the satellite that a navigation record read before it names.
TEST(HeaderRules, RebuildTheAnnotation) {
    const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    struct Case {
        const char* what;
        std::vector<std::string> between;  // records between the image structure and the closing
        std::string annotation;            // as written
    };
    const Case cases[] = {
        {"no navigation", {Record(4, text)}, "HRIT_MTSAT1_MNOPQRSTUVWXYEFGHIJK"},
        {"GEOS(145.0) before",
         {fixture::Navigation("GEOS(145.0)"), Record(4, text)},
         "HRIT_MTSAT2_MNOPQRSTUVWXYEFGHIJK"},
        {"GEOS(145.0) after",
         {Record(4, text), fixture::Navigation("GEOS(145.0)")},
         "HRIT_MTSAT1_MNOPQRSTUVWXYEFGHIJK"},
        {"GEOS(140.000001) is 140.0",
         {fixture::Navigation("GEOS(140.000001)"), Record(4, text)},
         "HRIT_MTSAT1_MNOPQRSTUVWXYEFGHIJK"},
        {"GEOS(nan) differs from 140.0",
         {fixture::Navigation("GEOS(nan)"), Record(4, text)},
         "HRIT_MTSAT2_MNOPQRSTUVWXYEFGHIJK"},
        {"no number",
         {fixture::Navigation("GEOS()"), Record(4, text)},
         "HRIT_MTSAT1_MNOPQRSTUVWXYEFGHIJK"},
        {"a NUL byte at offset 8",
         {Record(4, text.substr(0, 8) + '\0' + text.substr(9))},
         "HRIT_MTSAT1_EFGH"},
        {"a short text", {Record(4, "ABCDEFGHIJ")}, "HRIT_MTSAT1_EFGHIJ"},
        {"an empty text", {Record(4, "")}, "HRIT_MTSAT1_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> records = {PrimaryHeader(0, 16), ImageStructure(4, 2)};
        records.insert(records.end(), c.between.begin(), c.between.end());
        records.push_back(Record(132, "Q"));
        const Built built = Build({{1, Patched(records)}});
        ASSERT_TRUE(built.finished);
        const std::vector<std::string> written =
            fixture::HeaderRecords(built.written + Record(132, "Q"), built.written.size() + 4);
        std::string annotation;
        for (const std::string& record : written) {
            if (record[0] == 4) annotation = record.substr(3);
        }
        EXPECT_EQ(annotation, c.annotation);
    }
}

// Records that cannot be used, and combined headers that cannot be finished: the segment that
// the join then fails for ("read header(%d) error!").
TEST(HeaderRules, RecordsThatCannotBeUsed) {
    const std::string primary = PrimaryHeader(0, 16);
    const std::string image = ImageStructure(4, 2);
    const std::string closing = Record(132, "Q");
    const std::string longCompensation = Record(130, std::string(20000, 'c'));
    struct Case {
        const char* what;
        Segments segments;
        std::uint64_t writtenBefore;  // as if so many bytes of records had been written
        int failsFor;                 // 0: the combined header is whole
    };
    const Case cases[] = {
        {"a first record that is no primary header", {{2, {image, primary, closing}}}, 0, 2},
        {"a later segment may start with any record",
         {{1, {primary, image, closing}}, {2, {image, primary, closing}}},
         0,
         0},
        {"a primary header of 15 bytes",
         {{1, {Record(0, std::string(12, '\0')), image, closing}}},
         0,
         1},
        {"an image structure record of 7 bytes",
         {{1, {primary, Record(1, std::string(4, '\1')), closing}}},
         0,
         1},
        {"no columns", {{1, {primary, ImageStructure(0, 2), closing}}}, 0, 1},
        {"columns negative as 16 bits", {{1, {primary, ImageStructure(0x8000, 2), closing}}}, 0, 1},
        {"a segment identification record of 6 bytes",
         {{1, {primary, image, Record(128, "abc"), closing}}},
         0,
         1},
        {"a closing record before any primary header of its segment",
         {{1, {primary, image, closing}}, {3, {image, closing}}},
         0,
         3},
        {"a merged record beyond 32767 bytes",
         {{1, {primary, image, longCompensation, closing}},
          {2, {primary, longCompensation, closing}}},
         0,
         2},
        {"no image structure record in any segment: fails for the last",
         {{1, {primary, closing}}, {2, {primary, closing}}},
         0,
         2},
        {"a record that would make the header longer than 4294967295 bytes",
         {{1, {primary, image, closing}}},
         4294967295u - 20,
         1},
        {"merged and closing records that would",
         {{1, {primary, image, closing}}},
         4294967295u - 25 - 3,
         1},
        {"merged and closing records that just fit",
         {{1, {primary, image, closing}}},
         4294967295u - 25 - 4,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Built built = Build(c.segments, c.writtenBefore);
        EXPECT_EQ(built.failsFor, c.failsFor);
        EXPECT_EQ(built.finished, c.failsFor == 0);
    }
}

}  // namespace
