/*
 * Checks the sample generator from its argument parser down to the bytes of its segment files. The
 * file tests write a small set into a directory named after the running test, decompress a segment
 * with DecompressFile, cut its header with HeaderRecords and compare record fields through fixed
 * byte offsets. The pixels start where the header lengths add up to, so the record checks must
 * hold before any pixel is read. The argument tests and the time stamp test work in memory and
 * need no files.
 */
#include "sample_gen.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "big_endian.h"

namespace velmarod_tools {
namespace {

namespace fs = std::filesystem;

// Decompresses every bzip2 stream of a file, one after another; *streams gets their count and
// *streamSizes (if given) the decompressed size of each.
std::vector<uint8_t> DecompressFile(const fs::path& path, int* streams,
                                    std::vector<size_t>* streamSizes = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> output;
    std::vector<char> chunk(1 << 16);
    // Input bytes consumed by the streams finished so far, which is also where the next stream
    // begins.
    size_t used = 0;
    *streams = 0;
    while (used < input.size()) {
        // Zeroing the struct leaves its allocator pointers null, which makes bzlib use malloc and
        // free; each concatenated stream needs its own state.
        bz_stream stream{};
        EXPECT_EQ(BZ2_bzDecompressInit(&stream, 0, 0), BZ_OK);
        stream.next_in = input.data() + used;
        stream.avail_in = static_cast<unsigned>(input.size() - used);
        const size_t before = output.size();
        int status = BZ_OK;
        // BZ_OK means the stream goes on, so the same chunk is offered again after its contents
        // are appended; BZ_STREAM_END or an error code ends the loop.
        while (status == BZ_OK) {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<unsigned>(chunk.size());
            status = BZ2_bzDecompress(&stream);
            // Only the filled part of the chunk is appended, as the last call for a stream rarely
            // fills it.
            output.insert(output.end(), chunk.data(),
                          chunk.data() + (chunk.size() - stream.avail_out));
        }
        EXPECT_EQ(status, BZ_STREAM_END) << path;
        // Whatever bzlib left unread belongs to the next stream, so the position comes from the
        // remainder and not from a stored length.
        used = input.size() - stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        // After an error the read position is no stream boundary, so decoding stops and the failed
        // stream is not counted.
        if (status != BZ_STREAM_END) break;
        *streams += 1;
        if (streamSizes != nullptr) streamSizes->push_back(output.size() - before);
    }
    return output;
}

struct Record {
    int type;
    size_t offset;  // of the record in the decompressed segment
    size_t length;  // record length, prefix included
};

// Splits the header into records up to and including the first of type 132 or higher.
std::vector<Record> HeaderRecords(const std::vector<uint8_t>& data) {
    std::vector<Record> records;
    size_t offset = 0;
    while (offset + 3 <= data.size()) {
        const Record r{data[offset], offset,
                       static_cast<size_t>(GetBigEndian(&data[offset + 1], 2))};
        // The length includes the 3-byte prefix (type byte, then a 16-bit length). A smaller
        // value, such as 0, would keep the loop from advancing, and one past the end would let
        // callers read outside the data.
        if (r.length < 3 || offset + r.length > data.size()) break;
        records.push_back(r);
        offset += r.length;
        // Pixels follow this record directly; going on would take their bytes for a type and a
        // length.
        if (r.type >= 132) break;
    }
    return records;
}

// Returns the record without its 3-byte prefix. Building the string from iterators keeps zero
// bytes and trailing spaces, so exact comparisons work; the subtraction-free range relies on a
// length of at least 3, which HeaderRecords ensures.
std::string Body(const std::vector<uint8_t>& data, const Record& r) {
    return std::string(data.begin() + static_cast<std::ptrdiff_t>(r.offset + 3),
                       data.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
}

// Gives each test its own directory, named after the test, and removes it before and after. The
// first removal clears what an aborted run left behind. The directory is not created here, so
// WriteSampleSet has to do that itself.
class SampleTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) /
               ("velmarod_sample_" +
                std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Options for a 40 x 40 image (ten bands of 4 lines) written to this test's directory.
    SampleOptions Small(SampleKind kind = SampleKind::kInfrared) const {
        SampleOptions options;
        options.kind = kind;
        options.outputDir = dir_.string();
        options.size = 40;
        return options;
    }

    std::vector<uint8_t> Segment(const SampleOptions& options, int segment, int* streams) const {
        return DecompressFile(dir_ / SegmentFileName(options, segment), streams);
    }

    fs::path dir_;
};

TEST(SampleArgsTest, AcceptsKindDirectoryAndOptions) {
    const char* argv[] = {"velmarod-sample", "vis",    "out",    "--skip", "3,7",
                          "--streams",       "4",      "--seed", "99",     "--time",
                          "202001010930",    "--size", "40",     "--skip", "10"};
    SampleOptions options;
    std::string error;
    ASSERT_TRUE(ParseSampleArgs(std::size(argv), argv, &options, &error)) << error;
    EXPECT_EQ(options.kind, SampleKind::kVisible);
    EXPECT_EQ(options.outputDir, "out");
    EXPECT_EQ(options.timeStamp, "202001010930");
    EXPECT_EQ(options.streams, 4);
    EXPECT_EQ(options.seed, 99u);
    EXPECT_EQ(ImageSize(options), 40);
    // A second --skip adds to the first instead of replacing it: segments 3, 7 and 10 set indexes
    // 2, 6 and 9.
    const std::array<bool, kSegmentCount> skipped = {false, false, true,  false, false,
                                                     false, true,  false, false, true};
    EXPECT_EQ(options.skip, skipped);
}

TEST(SampleArgsTest, DefaultsGiveTheOperationalSizesAndNames) {
    const struct {
        const char* kind;
        int size;
        const char* firstFile;
    } cases[] = {
        {"ir", 2750, "IMG_FD01IR1_202612150000_001.bz2"},
        {"vis", 11000, "IMG_FD01VIS_202612150000_001.bz2"},
    };
    for (const auto& c : cases) {
        const char* argv[] = {"velmarod-sample", c.kind, "out"};
        SampleOptions options;
        std::string error;
        ASSERT_TRUE(ParseSampleArgs(3, argv, &options, &error)) << error;
        EXPECT_EQ(ImageSize(options), c.size);
        EXPECT_EQ(options.streams, 1);
        EXPECT_EQ(SegmentFileName(options, 1), c.firstFile);
        // Both prefixes are 25 characters long: 12 up to the first digit of the time, 12 digits
        // and an underscore. The rest shows that segment 10 still gets three digits.
        EXPECT_EQ(SegmentFileName(options, 10).substr(25), "010.bz2");
    }
}

TEST(SampleArgsTest, RejectsBadArguments) {
    // The bad times fail for different reasons: one digit short, month 13, 29 February in a year
    // that is not a leap year, hour 24, and a year before 1958, where the day count of the time
    // stamp record starts.
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"ir"},
        {"uv", "out"},
        {"ir", ""},
        {"ir", "out", "--skip"},
        {"ir", "out", "--skip", "0"},
        {"ir", "out", "--skip", "11"},
        {"ir", "out", "--skip", "3,"},
        {"ir", "out", "--skip", "3,,4"},
        {"ir", "out", "--streams", "0"},
        {"ir", "out", "--streams", "2x"},
        {"ir", "out", "--seed", "-1"},
        {"ir", "out", "--time", "20261215000"},
        {"ir", "out", "--time", "202613150000"},
        {"ir", "out", "--time", "202602290000"},
        {"ir", "out", "--time", "202612152400"},
        {"ir", "out", "--time", "195712310000"},
        {"ir", "out", "--size", "45"},
        {"ir", "out", "--size", "11010"},
        {"ir", "out", "--bogus", "1"},
    };
    for (const auto& args : cases) {
        // The program name comes first, so the empty row stands for a call without arguments.
        std::vector<const char*> argv = {"velmarod-sample"};
        argv.insert(argv.end(), args.begin(), args.end());
        SampleOptions options;
        std::string error;
        EXPECT_FALSE(ParseSampleArgs(static_cast<int>(argv.size()), argv.data(), &options, &error))
            << testing::PrintToString(args);
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(SampleTest, EverySegmentHasTheHeaderRecordsInOrder) {
    for (SampleKind kind : {SampleKind::kInfrared, SampleKind::kVisible}) {
        const SampleOptions options = Small(kind);
        SampleSummary summary;
        std::string error;
        ASSERT_TRUE(WriteSampleSet(options, &summary, &error)) << error;
        EXPECT_EQ(summary.segmentsWritten, 10);

        for (int segment = 1; segment <= kSegmentCount; ++segment) {
            SCOPED_TRACE(SegmentFileName(options, segment));
            int streams = 0;
            const std::vector<uint8_t> data = Segment(options, segment, &streams);
            EXPECT_EQ(streams, 1);
            const std::vector<Record> records = HeaderRecords(data);
            std::vector<int> types;
            size_t headerLength = 0;
            for (const Record& r : records) {
                types.push_back(r.type);
                headerLength += r.length;
            }
            // Fatal on a mismatch, because the checks below index the records by position.
            ASSERT_EQ(types, (std::vector<int>{0, 1, 2, 3, 4, 5, 128, 129, 130, 131, 132}));

            // Primary header: exact total header length, data field length in bits.
            ASSERT_EQ(records[0].length, 16u);
            EXPECT_EQ(data[3], 0);
            // Bytes 4 to 7 follow the 3-byte prefix and the file type byte; the field must equal
            // the sum of the record lengths, this record's own 16 bytes included.
            EXPECT_EQ(GetBigEndian(&data[4], 4), headerLength);
            EXPECT_EQ(GetBigEndian(&data[8], 8), 40u * 4u * 16u);
            EXPECT_EQ(data.size(), headerLength + 40 * 4 * 2);

            // Image structure: 16 bits, NC 40, NL 4, uncompressed.
            const size_t is = records[1].offset;
            ASSERT_EQ(records[1].length, 9u);
            EXPECT_EQ(data[is + 3], 16);
            EXPECT_EQ(GetBigEndian(&data[is + 4], 2), 40u);
            EXPECT_EQ(GetBigEndian(&data[is + 6], 2), 4u);
            EXPECT_EQ(data[is + 8], 0);

            ASSERT_EQ(records[2].length, 51u);
            // The projection name fills a fixed 32-byte field: 12 characters and 20 spaces.
            EXPECT_EQ(Body(data, records[2]).substr(0, 32), "GEOS(140.00)" + std::string(20, ' '));
            // The field lies after the prefix, the name and two 4-byte values: 3 + 32 + 8 = 43.
            // Half of the 40 columns gives 20.
            EXPECT_EQ(GetBigEndian(&data[records[2].offset + 43], 4), 20u);  // column offset

            // Searching backwards from position 0 can only match at the start, so a result of 0
            // means that the text begins with this line.
            EXPECT_EQ(Body(data, records[3]).rfind("$HALFTONE:=10\r", 0), 0u);

            std::string name = SegmentFileName(options, segment);
            // The annotation is the file name without its 4-character ".bz2" ending.
            EXPECT_EQ(Body(data, records[4]), name.substr(0, name.size() - 4));

            ASSERT_EQ(records[5].length, 10u);
            EXPECT_EQ(data[records[5].offset + 3], 0x40);

            // Segment identification: sequence number, 10 segments, first line of the band.
            const int firstLine = (segment - 1) * 4 + 1;
            const size_t id = records[6].offset;
            ASSERT_EQ(records[6].length, 7u);
            EXPECT_EQ(data[id + 3], segment);
            EXPECT_EQ(data[id + 4], 10);
            EXPECT_EQ(GetBigEndian(&data[id + 5], 2), static_cast<uint64_t>(firstLine));

            const std::string line = "LINE:=" + std::to_string(firstLine) + "\r";
            EXPECT_EQ(Body(data, records[8]).rfind(line + "COFF:=", 0), 0u);
            EXPECT_EQ(Body(data, records[9]).rfind(line + "TIME:=", 0), 0u);

            // Pixels: 10-bit counts; space in the corners of the image, Earth in its middle.
            const uint64_t space = kind == SampleKind::kInfrared ? 1023 : 0;
            for (size_t p = headerLength; p < data.size(); p += 2) {
                ASSERT_LE(GetBigEndian(&data[p], 2), 1023u);
            }
            // The first pixel of segment 1 is the top left corner of the image, and the last two
            // bytes of segment 10 are the bottom right one.
            if (segment == 1) {
                EXPECT_EQ(GetBigEndian(&data[headerLength], 2), space);
            }
            if (segment == 10) {
                EXPECT_EQ(GetBigEndian(&data[data.size() - 2], 2), space);
            }
            if (segment == 6) {
                EXPECT_NE(GetBigEndian(&data[headerLength + 40], 2), space);
            }
        }
    }
}

TEST_F(SampleTest, TimeStampRecordHoldsTheScanTimeOfTheBand) {
    const struct {
        const char* timeStamp;
        int segment;
        uint64_t day;  // days since 1958-01-01
        uint64_t ms;   // of day; the scan takes 150 s per band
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
        // The header is built without writing a set, so its length field and records can be
        // checked on their own.
        const std::vector<uint8_t> header = BuildSegmentHeader(options, c.segment);
        const std::vector<Record> records = HeaderRecords(header);
        ASSERT_EQ(records.size(), 11u);
        const size_t ts = records[5].offset;
        EXPECT_EQ(GetBigEndian(&header[ts + 4], 2), c.day);
        EXPECT_EQ(GetBigEndian(&header[ts + 6], 4), c.ms);
        // The TIME value is the modified Julian date, 36204 more than the 1958 day count, with the
        // time as a fraction of the day: 34500 / 86400 = 0.399306.
        EXPECT_NE(Body(header, records[9]).find(c.time), std::string::npos);
        // The annotation keeps the start of the whole scan, even in a band that begins later or on
        // the next day.
        EXPECT_NE(Body(header, records[4]).find(c.timeStamp), std::string::npos);
    }
}

TEST_F(SampleTest, SkippedSegmentsAreAbsent) {
    SampleOptions options = Small();
    options.skip[2] = options.skip[6] = true;
    // The stale file has to exist before the generator runs, so the directory is made here.
    // Segment 3 then tests removal, while segment 7 tests that nothing is written.
    fs::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // WriteSampleSet looks for it.
    std::ofstream(dir_ / SegmentFileName(options, 3)) << "left over";
    SampleSummary summary;
    std::string error;
    ASSERT_TRUE(WriteSampleSet(options, &summary, &error)) << error;
    EXPECT_EQ(summary.segmentsWritten, 8);
    for (int segment = 1; segment <= kSegmentCount; ++segment) {
        EXPECT_EQ(fs::exists(dir_ / SegmentFileName(options, segment)),
                  segment != 3 && segment != 7)
            << segment;
    }
}

TEST_F(SampleTest, StreamsSplitTheSameBytesIntoNearlyEqualParts) {
    SampleOptions options = Small();
    SampleSummary summary;
    std::string error;
    ASSERT_TRUE(WriteSampleSet(options, &summary, &error)) << error;
    int streams = 0;
    // Kept as the reference: splitting into more streams may change the compressed file but not
    // one decompressed byte.
    const std::vector<uint8_t> single = Segment(options, 4, &streams);
    ASSERT_EQ(streams, 1);

    for (int n : {2, 3, 7}) {
        SCOPED_TRACE(n);
        options.streams = n;
        // Each run writes under the same names, so segment 4 is replaced and must hold exactly n
        // streams afterwards.
        ASSERT_TRUE(WriteSampleSet(options, &summary, &error)) << error;
        std::vector<size_t> sizes;
        EXPECT_EQ(DecompressFile(dir_ / SegmentFileName(options, 4), &streams, &sizes), single);
        EXPECT_EQ(streams, n);
        for (size_t size : sizes) {
            // With the rounded-down quotient as lower bound, parts may differ by at most one byte:
            // 1000 bytes in 7 streams would give parts of 142 or 143.
            EXPECT_LE(size, single.size() / static_cast<size_t>(n) + 1);
            EXPECT_GE(size, single.size() / static_cast<size_t>(n));
        }
    }
}

TEST_F(SampleTest, SeedMakesTheOutputDeterministic) {
    // Writes a whole set for the seed and returns segment 5, the band just above the middle, where
    // the disk is wide. Calls share one directory, but each result is in memory before the next
    // call overwrites the files.
    auto imageOf = [&](uint64_t seed) {
        SampleOptions options = Small();
        options.seed = seed;
        options.size = 100;  // enough disk pixels for the noise to show
        SampleSummary summary;
        std::string error;
        EXPECT_TRUE(WriteSampleSet(options, &summary, &error)) << error;
        int streams = 0;
        return Segment(options, 5, &streams);
    };
    const std::vector<uint8_t> first = imageOf(7);
    EXPECT_EQ(imageOf(7), first);
    const std::vector<uint8_t> other = imageOf(8);
    // Equal sizes are required first, since std::equal below takes no end for the second range.
    ASSERT_EQ(other.size(), first.size());
    const size_t headerLength = GetBigEndian(&first[4], 4);
    // The seed must not reach the header; with equal headers, the difference checked next can only
    // lie in the pixels.
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(headerLength),
                           other.begin()));
    EXPECT_NE(other, first);
}

}  // namespace
}  // namespace velmarod_tools
