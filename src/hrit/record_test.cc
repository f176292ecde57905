/*
 * Checks how header records are framed and read, from the big-endian fields up to a whole header.
 * The fixture helpers build the records; for ReadRecord and ReadHeaderRecords they are compressed
 * into a temporary file and read back through Libbzip2Reader, while ProjectionLongitude and
 * HeaderWalk get their bytes from memory. The cases lean on the edges: lengths around 3 and 32767,
 * input cut short, and bytes behind the end that must not count.
 */
#include "hrit/record.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"
#include "hrit/fields.h"
#include "hrit/record_reading.h"
#include "segments/libbzip2_reader.h"

namespace {

TEST(Fields, ReadAndWriteBigEndianByteByByte) {
    unsigned char bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(GetU16(bytes), 0x0123u);
    EXPECT_EQ(GetU32(bytes + 4), 0x89ABCDEFu);
    EXPECT_EQ(GetU64(bytes), 0x0123456789ABCDEFull);
    PutU64(bytes, 0xFEDCBA9876543210ull);
    EXPECT_EQ(std::string(bytes, bytes + 8), "\xFE\xDC\xBA\x98\x76\x54\x32\x10");
    // Overwrites bytes 6 and 7, then 0 to 3. The 0x76 and 0x54 between them must survive, so
    // neither call may write beyond its width.
    PutU16(bytes + 6, 0xBEEF);
    PutU32(bytes, 0x00000001);
    EXPECT_EQ(std::string(bytes, bytes + 8), std::string("\x00\x00\x00\x01\x76\x54\xBE\xEF", 8));
}

// One record `bytes` read from a single bzip2 stream that goes on with `after`.
struct ReadOutcome {
    RecordRead result;
    std::string record;
};

ReadOutcome ReadOne(const std::string& bytes, const std::string& after = "next") {
    fixture::TempDir dir;
    fixture::WriteFile(dir.path / "s", fixture::Compress(bytes + after));
    Libbzip2Reader reader;
    EXPECT_TRUE(OpenLibbzip2Reader(reader, (dir.path / "s").string()));
    static WorkBuffer work;
    const RecordRead result = ReadRecord(reader, work.data());
    // Only after kRead does the buffer surely hold a whole record; being static, it may still hold
    // bytes of an earlier call. A failed read thus gives an empty record.
    const int length = result == RecordRead::kRead ? RecordLength(work.data()) : 0;
    return {result, std::string(work.data(), work.data() + length)};
}

TEST(ReadRecord, ReadsRecordsOfThreeTo32767Bytes) {
    // Type and length take 3 bytes, so these bodies give records of 3, 4 and 32767 bytes, the last
    // being the largest length a signed 16-bit field can hold.
    for (const std::size_t body : {std::size_t{0}, std::size_t{1}, std::size_t{32764}}) {
        const std::string record = fixture::Record(200, std::string(body, 'b'));
        const ReadOutcome outcome = ReadOne(record);
        EXPECT_EQ(outcome.result, RecordRead::kRead);
        EXPECT_EQ(outcome.record, record);
    }
}

// kTypeFailed stands for a stream that ends before or with the type byte, kRestFailed for what
// goes wrong after it. Lengths 0 and 2 fail because they do not cover the 3 bytes of type and
// length; length 10 with the body "short" fails because only 3 + 5 = 8 bytes come.
TEST(ReadRecord, ReportsTheStepThatFailed) {
    const struct {
        std::string bytes;
        std::string after;
        RecordRead result;
    } cases[] = {
        {"", "", RecordRead::kTypeFailed},      // the stream ends before a record
        {"\x05", "", RecordRead::kTypeFailed},  // the stream ends with the type byte
        {std::string("\x05\x00", 2), "", RecordRead::kRestFailed},
        {fixture::RecordWithLength(5, 0, ""), "more", RecordRead::kRestFailed},
        {fixture::RecordWithLength(5, 2, ""), "more", RecordRead::kRestFailed},
        {fixture::RecordWithLength(5, 0x8000, ""), "more", RecordRead::kRestFailed},
        {fixture::RecordWithLength(5, 0xFFFF, ""), "more", RecordRead::kRestFailed},
        // A length field of 0x8000 and above is negative, however many bytes follow.
        {fixture::RecordWithLength(5, 0x8000, ""), std::string(40000, 'x'),
         RecordRead::kRestFailed},
        {fixture::RecordWithLength(5, 10, "short"), "", RecordRead::kRestFailed},  // stream end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(ReadOne(c.bytes, c.after).result, c.result);
    }
}

// A whole header read through ReadHeaderRecords from one stream: the records up to and with the
// closing one are kept and counted, the reader left on the first byte behind them; a stop asked
// for, or a record cut by the stream's end, fails.
TEST(ReadHeaderRecords, KeepsTheRecordsUpToTheClosingOne) {
    // 16 + 12 + 4 = 32 bytes. The last case drops one of them, so the closing record announces 4
    // bytes and has 3.
    const std::string header = fixture::Record(0, std::string(13, 'p')) +
                               fixture::Record(1, "structure") +
                               fixture::Record(kFirstClosingType, "q");
    const struct {
        std::string bytes;
        bool stop;
        bool read;
    } cases[] = {
        {header + "image", false, true},
        {header + "image", true, false},
        {header.substr(0, header.size() - 1), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        fixture::TempDir dir;
        fixture::WriteFile(dir.path / "s", fixture::Compress(c.bytes));
        Libbzip2Reader reader;
        ASSERT_TRUE(OpenLibbzip2Reader(reader, (dir.path / "s").string()));
        static WorkBuffer work;
        HeaderRecords records;
        ASSERT_EQ(ReadHeaderRecords(reader, records, work.data(), [&c] { return c.stop; }), c.read);
        if (!c.read) continue;
        EXPECT_EQ(records.length, header.size());
        EXPECT_TRUE(records.kept);
        EXPECT_EQ(std::string(records.bytes.data, records.bytes.data + records.bytes.size), header);
        // Exactly "image" must come next: a reader that had gone beyond the closing record would
        // have lost its first letters.
        const ReadResult next = ReadBytes(reader, work.data(), 5);
        EXPECT_EQ(std::string(work.data(), work.data() + next.count), "image");
        ForgetRecords(records);
    }
}

std::optional<float> Longitude(const std::string& record) {
    static WorkBuffer work;
    // Only a pointer is passed, so the end of the body must come from the record's own length
    // field.
    return ProjectionLongitude(reinterpret_cast<const unsigned char*>(record.data()),
                               TextArea(work));
}

// The body must begin with exactly GEOS( in capitals; a space may precede the number and the
// closing parenthesis may be absent, but a number must follow. 140.000001 gives 140 because floats
// near 140 lie about 0.000015 apart.
TEST(ProjectionLongitude, ScansGeosAtTheStartOfTheBody) {
    const struct {
        std::string name;
        std::optional<float> longitude;
    } cases[] = {
        {"GEOS(140.00)", 140.0f}, {"GEOS(145.0)", 145.0f},        {"GEOS( 145.0)", 145.0f},
        {"GEOS(145.0", 145.0f},   {"GEOS(140.000001)", 140.0f},   {"GEOS(-1e2)", -100.0f},
        {"GEOS(1", 1.0f},         {" GEOS(145.0)", std::nullopt}, {"geos(145.0)", std::nullopt},
        {"GEOS()", std::nullopt}, {"GEOS(", std::nullopt},        {"GEO", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string record = fixture::Record(2, c.name);
        // For "GEOS(1" the record has 9 bytes and 55 sevens follow: reading on would give 17777...
        // instead of 1, and "GEOS(" would gain a number.
        record.resize(64, '7');  // bytes behind the body are never part of the name
        EXPECT_EQ(Longitude(record), c.longitude);
    }
}

TEST(ProjectionLongitude, LooksAtTheBodyOnly) {
    // "GEOS(14" followed, behind the record, by "5": the number is 14.
    const std::string bytes = fixture::Record(2, "GEOS(14") + "5)";
    EXPECT_EQ(Longitude(bytes), 14.0f);
    const auto longitude = Longitude(fixture::Record(2, "GEOS(nan)"));
    ASSERT_TRUE(longitude.has_value());
    EXPECT_TRUE(std::isnan(*longitude));
}

}  // namespace

// Where the records end, found in the bytes fed in pieces of any size, as ReadRecord frames them.
TEST(HeaderWalk, FindsWhereTheRecordsEndInPiecesOfAnySize) {
    const std::string typical = fixture::Header(fixture::TypicalRecords(1, 4, 2));
    struct Case {
        const char* name;
        std::string bytes;
        bool ended;
        bool broken;
        std::size_t length;
    };
    const Case cases[] = {
        {"typical records, then image bytes", typical + "image", true, false, typical.size()},
        {"a closing record alone", fixture::Record(132, "Q") + "x", true, false, 4},
        {"a closing record of length 3", fixture::Record(200, ""), true, false, 3},
        {"no closing record", fixture::Record(0, std::string(13, 'p')), false, false, 0},
        {"a closing record cut short", fixture::Record(132, "QUALITY").substr(0, 6), false, false,
         0},
        {"a record length of 2", fixture::RecordWithLength(3, 2, "") + typical, false, true, 0},
        {"a record length of 32768", fixture::RecordWithLength(3, 32768, "") + typical, false, true,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces of 1 and 2 bytes split the type and length of a record across calls; size + 1
        // feeds everything in a single call.
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.bytes.size() + 1}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            HeaderWalk walk;
            // Feeding goes on after the walk has ended or broken, so later bytes must not change
            // its result. With 5 bytes in pieces of 2, the calls get 2, 2 and 1.
            for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
                const std::size_t n = std::min(piece, c.bytes.size() - at);
                FeedHeaderWalk(walk, reinterpret_cast<const unsigned char*>(c.bytes.data()) + at,
                               n);
            }
            EXPECT_EQ(walk.ended, c.ended);
            EXPECT_EQ(walk.broken, c.broken);
            // The length counts only once the walk has ended; the table holds 0 for the other
            // cases.
            EXPECT_EQ(walk.ended ? walk.length : 0, c.length);
        }
    }
}
