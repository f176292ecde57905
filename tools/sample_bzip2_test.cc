/*
 * Tests that the writer ends its bzip2 streams at the requested offsets however the input is cut
 * into writes. The first test decompresses the result and compares both the bytes and the size of
 * each stream. The others check that too many bytes, an early finish, an empty list of offsets and
 * a failing device are reported as false.
 */
#include "sample_bzip2.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "fixture.h"
#include "io/file.h"

namespace velmarod_tools {
namespace {

// Bytes that differ from one to the next, so that a byte lost or doubled shows.
std::vector<unsigned char> Bytes(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    // i * 7 alone would repeat every 256 bytes; adding i / 251 makes bytes that are 256 apart
    // differ as well.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return bytes;
}

TEST(SampleBzip2Test, StreamsEndAtTheGivenOffsetsWhereverThePiecesEnd) {
    const struct {
        const char* name;
        std::vector<std::uint64_t> ends;
        std::vector<std::size_t> pieces;  // sizes of the writes, in order
    } cases[] = {
        {"one stream", {3000}, {1000, 1000, 1000}},
        {"ends at piece ends", {1000, 2000, 3000}, {1000, 1000, 1000}},
        {"ends inside pieces", {1, 999, 1001, 2999, 3000}, {1000, 1000, 1000}},
        {"several ends in one piece", {10, 20, 30, 3000}, {3000}},
        {"empty streams", {0, 1500, 1500, 3000}, {700, 2300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::TempDir dir;
        const std::vector<unsigned char> data = Bytes(3000);
        File file = OpenFile((dir.path / "out.bz2").string(), "wb");
        ASSERT_TRUE(file);
        Bzip2Writer writer;
        ASSERT_TRUE(StartBzip2(writer, file.get(), c.ends));
        std::size_t offset = 0;
        for (std::size_t piece : c.pieces) {
            ASSERT_TRUE(WriteBzip2(writer, data.data() + offset, piece));
            offset += piece;
        }
        ASSERT_TRUE(FinishBzip2(writer));
        // The file is closed before its size is read, since bytes may still wait in the stdio
        // buffer.
        ASSERT_TRUE(CloseChecked(std::move(file)));
        EXPECT_EQ(static_cast<std::uintmax_t>(writer.compressed),
                  std::filesystem::file_size(dir.path / "out.bz2"));

        const fixture::Decompression written =
            fixture::Decompress(fixture::ReadFile(dir.path / "out.bz2"));
        EXPECT_TRUE(written.sound);
        EXPECT_EQ(written.bytes, std::string(data.begin(), data.end()));
        std::vector<std::size_t> expected(c.ends.size());
        // Turns end offsets into stream sizes, keeping the first as it is: {0, 1500, 1500, 3000}
        // becomes {0, 1500, 0, 1500}.
        std::adjacent_difference(c.ends.begin(), c.ends.end(), expected.begin());
        EXPECT_EQ(written.streamSizes, expected);
    }
}

TEST(SampleBzip2Test, RefusesBytesBeyondTheLastOffsetAndAnEarlyFinish) {
    const fixture::TempDir dir;
    const std::vector<unsigned char> data = Bytes(100);
    File file = OpenFile((dir.path / "out.bz2").string(), "wb");
    ASSERT_TRUE(file);
    {
        Bzip2Writer writer;
        ASSERT_TRUE(StartBzip2(writer, file.get(), {50, 80}));
        EXPECT_TRUE(WriteBzip2(writer, data.data(), 60));
        EXPECT_FALSE(FinishBzip2(writer));  // 20 bytes still due
        // The refused finish left the second stream open, so this write takes 20 bytes up to
        // offset 80 and fails on the other 20.
        EXPECT_FALSE(WriteBzip2(writer, data.data(), 40));
    }
    Bzip2Writer none;
    EXPECT_FALSE(StartBzip2(none, file.get(), {}));
    // No stream was started, and FinishBzip2 checks that before it looks at the last offset, which
    // does not exist here.
    EXPECT_FALSE(FinishBzip2(none));
}

TEST(SampleBzip2Test, AFailingWriteIsReported) {
    File full = OpenFile("/dev/full", "wb");
    if (!full) GTEST_SKIP() << "no /dev/full";
    // Without a buffer the error of the device comes back from the write itself and not from a
    // later flush.
    std::setvbuf(full.get(), nullptr, _IONBF, 0);
    const std::vector<unsigned char> data = Bytes(100);
    Bzip2Writer writer;
    ASSERT_TRUE(StartBzip2(writer, full.get(), {50, 100}));
    // The first stream is written to the file when it ends, at byte 50.
    EXPECT_FALSE(WriteBzip2(writer, data.data(), data.size()));
}

}  // namespace
}  // namespace velmarod_tools
