/*
 * Checks segment headers by cutting them back into records and reading the fields at their byte
 * offsets. WalkHeaderRecords finds where each record lies, Body gives its content without the
 * prefix, and Small supplies an image tiny enough to work out the expected numbers by hand. One
 * test covers the layout for both kinds and all ten segments, the other the scan times, including
 * a scan that runs past midnight.
 */
#include "sample_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "hrit/fields.h"

namespace velmarod_tools {
namespace {

struct Record {
    int type;
    std::size_t offset;  // of the record in the header
    std::size_t length;  // record length, prefix included
};

// The header records of `data` (see fixture::HeaderRecords), each with its place in the header.
std::vector<Record> WalkHeaderRecords(const std::vector<unsigned char>& data) {
    std::vector<Record> records;
    // Records lie end to end, so the running sum of their lengths is the offset of the next one.
    std::size_t offset = 0;
    for (const std::string& record :
         fixture::HeaderRecords(std::string(data.begin(), data.end()), data.size())) {
        // The cast matters for types 128 and up, which would come out negative where char is
        // signed.
        records.push_back({static_cast<unsigned char>(record[0]), offset, record.size()});
        offset += record.size();
    }
    return records;
}

// Skips the type byte and the two length bytes, which the record length includes.
std::string Body(const std::vector<unsigned char>& data, const Record& r) {
    return std::string(data.begin() + static_cast<std::ptrdiff_t>(r.offset + 3),
                       data.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
}

// Options for a 40 x 40 image (ten bands of 4 lines).
SampleOptions Small(SampleKind kind = SampleKind::kInfrared) {
    // The other options keep their defaults, so the scan starts at 202612150000 and no segment is
    // left out.
    SampleOptions options;
    options.kind = kind;
    options.size = 40;
    return options;
}

// Bands of 4 lines are shorter than the five time entries a band normally gets, so this also runs
// the case where every line has its own entry.
TEST(SampleRecordsTest, EverySegmentHasTheHeaderRecordsInOrder) {
    for (SampleKind kind : {SampleKind::kInfrared, SampleKind::kVisible}) {
        const SampleOptions options = Small(kind);
        for (int segment = 1; segment <= kSegmentCount; ++segment) {
            SCOPED_TRACE(SegmentFileName(options, segment));
            const std::vector<unsigned char> data = BuildSegmentHeader(options, segment);
            const std::vector<Record> records = WalkHeaderRecords(data);
            std::vector<int> types;
            std::size_t headerLength = 0;
            for (const Record& r : records) {
                types.push_back(r.type);
                // Adds up the lengths the records state, to compare with both the length in the
                // primary header and the real size of the vector.
                headerLength += r.length;
            }
            // A fatal check, because the lines below index the records by position and need all
            // eleven to be there.
            ASSERT_EQ(types, (std::vector<int>{0, 1, 2, 3, 4, 5, 128, 129, 130, 131, 132}));

            // Primary header: exact total header length, data field length in bits.
            ASSERT_EQ(records[0].length, 16u);
            EXPECT_EQ(data[3], 0);
            // The total includes the primary header's own 16 bytes.
            EXPECT_EQ(GetU32(&data[4]), headerLength);
            EXPECT_EQ(data.size(), headerLength);
            EXPECT_EQ(GetU64(&data[8]), 40u * 4u * 16u);

            // Image structure: 16 bits, NC 40, NL 4, uncompressed.
            const std::size_t is = records[1].offset;
            ASSERT_EQ(records[1].length, 9u);
            EXPECT_EQ(data[is + 3], 16);
            EXPECT_EQ(GetU16(&data[is + 4]), 40u);
            EXPECT_EQ(GetU16(&data[is + 6]), 4u);
            EXPECT_EQ(data[is + 8], 0);

            // 3 prefix bytes, a 32-character projection name and four 4-byte numbers make 51. The
            // column offset follows the name and the two scaling factors, at 3 + 32 + 8 = 43, and
            // is half of the 40 columns.
            ASSERT_EQ(records[2].length, 51u);
            EXPECT_EQ(Body(data, records[2]).substr(0, 32), "GEOS(140.00)" + std::string(20, ' '));
            EXPECT_EQ(GetU32(&data[records[2].offset + 43]), 20u);  // column offset

            // rfind with position 0 can match only at the start, so this tests the prefix of the
            // table.
            EXPECT_EQ(Body(data, records[3]).rfind("$HALFTONE:=10\r", 0), 0u);

            std::string name = SegmentFileName(options, segment);
            EXPECT_EQ(Body(data, records[4]), name.substr(0, name.size() - 4));

            ASSERT_EQ(records[5].length, 10u);
            EXPECT_EQ(data[records[5].offset + 3], 0x40);

            // Segment identification: sequence number, 10 segments, first line of the band.
            const int firstLine = (segment - 1) * 4 + 1;
            const std::size_t id = records[6].offset;
            ASSERT_EQ(records[6].length, 7u);
            EXPECT_EQ(data[id + 3], segment);
            EXPECT_EQ(data[id + 4], 10);
            EXPECT_EQ(GetU16(&data[id + 5]), static_cast<std::uint64_t>(firstLine));

            // Both lists must open with the first line of the band, the same number as in the
            // segment identification.
            const std::string line = "LINE:=" + std::to_string(firstLine) + "\r";
            EXPECT_EQ(Body(data, records[8]).rfind(line + "COFF:=", 0), 0u);
            EXPECT_EQ(Body(data, records[9]).rfind(line + "TIME:=", 0), 0u);
        }
    }
}

// Segment 3 of a 09:30 scan starts 300 s later, at 34500 s of the day, which is 0.399306 of a day.
// Segment 10 of a 23:50 scan starts 1350 s later, at 00:12:30, so the day number moves on to March
// 1 and the milliseconds restart at 750000.
TEST(SampleRecordsTest, TimeStampRecordHoldsTheScanTimeOfTheBand) {
    const struct {
        const char* timeStamp;
        int segment;
        std::uint64_t day;  // days since 1958-01-01
        std::uint64_t ms;   // of day; the scan takes 150 s per band
        const char* time;
    } cases[] = {
        {"202612150000", 1, 25185, 0, "TIME:=61389.000000\r"},
        {"202001010930", 3, 22645, 34500000, "TIME:=58849.399306\r"},
        {"200002292350", 10, 15400, 750000, "TIME:=51604.008681\r"},  // past midnight
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeStamp);
        SampleOptions options = Small();
        options.timeStamp = c.timeStamp;
        const std::vector<unsigned char> header = BuildSegmentHeader(options, c.segment);
        const std::vector<Record> records = WalkHeaderRecords(header);
        // Keeps the indexes 4, 5 and 9 below within range.
        ASSERT_EQ(records.size(), 11u);
        const std::size_t ts = records[5].offset;
        // The day follows the 3-byte prefix and one leading byte; the milliseconds come two bytes
        // after it.
        EXPECT_EQ(GetU16(&header[ts + 4]), c.day);
        EXPECT_EQ(GetU32(&header[ts + 6]), c.ms);
        // The text is searched, not compared from the start, because a LINE:= entry precedes each
        // time.
        EXPECT_NE(Body(header, records[9]).find(c.time), std::string::npos);
        EXPECT_NE(Body(header, records[4]).find(c.timeStamp), std::string::npos);
    }
}

}  // namespace
}  // namespace velmarod_tools
