// The test-support library itself, where the other tests rely on more than they show: bzip2
// streams read back stream by stream, the header walker's stops, runs of a program in the child's
// own setting, and the output in memory that counts only.
#include "fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Fixture, DecompressesStreamAfterStream) {
    const std::string data = fixture::ImageBytes(7, 1000);
    // The numbers are cut offsets into the 1000 bytes, not lengths: cuts at 300, 300 and 700 give
    // streams of 300, 0, 400 and 300 bytes. The repeated 300 makes the empty one.
    const std::string pieces = fixture::CompressPieces(data, {300, 300, 700});
    struct Case {
        const char* name;
        std::string file;
        bool sound;
        std::size_t bytes;  // of `data`
        std::vector<std::size_t> streamSizes;
    };
    // A stream's size is listed once its end has been read. Cutting 4 bytes damages the end of the
    // last stream, behind its block, so all 1000 bytes still come out but the final 300 is missing
    // from the sizes.
    const Case cases[] = {
        {"four streams, one of them empty", pieces, true, 1000, {300, 0, 400, 300}},
        {"bytes that are no stream after the last",
         pieces + std::string(4, '\0'),
         false,
         1000,
         {300, 0, 400, 300}},
        {"the last stream cut", pieces.substr(0, pieces.size() - 4), false, 1000, {300, 0, 400}},
        {"an empty file", "", true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte at a time and more than the whole data at once must agree: where the calls
        // split the work may not show in the result.
        for (const std::size_t bytesPerCall : {std::size_t{1}, std::size_t{65536}}) {
            fixture::DecompressOptions options;
            options.bytesPerCall = bytesPerCall;
            const fixture::Decompression d = fixture::Decompress(c.file, options);
            EXPECT_EQ(d.sound, c.sound);
            EXPECT_EQ(d.bytes, data.substr(0, c.bytes));
            EXPECT_EQ(d.streamSizes, c.streamSizes);
        }
    }
    // A cap stops a stream that expands beyond it.
    fixture::DecompressOptions capped;
    // The cap is no exact length: the output may run past it before decoding stops, so the checks
    // below ask for more than 1000 bytes and fewer than the full 1048576.
    capped.cap = 1000;
    const fixture::Decompression bomb =
        fixture::Decompress(fixture::Compress(std::string(1 << 20, 'a')), capped);
    EXPECT_FALSE(bomb.sound);
    EXPECT_GT(bomb.bytes.size(), 1000u);
    EXPECT_LT(bomb.bytes.size(), std::size_t{1} << 20);
}

TEST(Fixture, RepeatedBlocksHoldEachPieceItsCountOfTimes) {
    const std::string first = fixture::ImageBytes(1, 5000);
    const std::string second = std::string(70000, 'b') + fixture::ImageBytes(2, 300);
    const std::string stream = fixture::RepeatedBlocks({{first, 3}, {second, 3}});
    const fixture::Decompression d = fixture::Decompress(stream);
    EXPECT_TRUE(d.sound);
    EXPECT_EQ(d.streamSizes.size(), 1u);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both strings of 3 * 5000 + 3
    // * 70300 = 225900 bytes.
    EXPECT_TRUE(d.bytes == first + first + first + second + second + second);
}

// Reads `count` bits from bit offset `bit`, the most significant bit of each byte first, as bzip2
// packs them. In the bytes 0x12 0x34, 8 bits at offset 4 give 0x23. The caller keeps `count` at 64
// or below and the range within `bytes`.
std::uint64_t BitsAt(const std::string& bytes, std::uint64_t bit, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
        const auto byte = static_cast<unsigned char>(bytes[bit / 8]);
        value = value << 1 | ((byte >> (7 - bit % 8)) & 1u);
    }
    return value;
}

// What the fast path's tests rely on: each layout says truly where the magics lie, and libbzip2
// decodes the file to its content.
void ExpectLayout(const fixture::BlockLayout& layout) {
    const fixture::Decompression d = fixture::Decompress(layout.file);
    EXPECT_TRUE(d.sound);
    EXPECT_TRUE(d.bytes == layout.content);
    for (const std::uint64_t bit : layout.blockBits)
        EXPECT_EQ(BitsAt(layout.file, bit, 48), 0x314159265359u);
    for (const std::uint64_t bit : layout.endBits)
        EXPECT_EQ(BitsAt(layout.file, bit, 48), 0x177245385090u);
    // The tests below take blockBits[i] as the i-th block in the file, which needs this order.
    // False magics are not looked at here; the test that plants them checks them itself.
    EXPECT_TRUE(std::is_sorted(layout.blockBits.begin(), layout.blockBits.end()));
}

TEST(Fixture, HandMadeStreamsHoldMagicsWhereTheySay) {
    for (const std::uint64_t magic :
         {std::uint64_t{0x314159265359}, std::uint64_t{0x177245385090}}) {
        // bzip2 blocks start at any bit, so a search for magics has to work at all eight positions
        // within a byte.
        for (unsigned shift = 0; shift < 8; ++shift) {
            SCOPED_TRACE(testing::Message() << std::hex << magic << std::dec << " at " << shift);
            const fixture::BlockLayout layout = fixture::StreamWithFalseMagic(magic, shift);
            ExpectLayout(layout);
            ASSERT_EQ(layout.blockBits.size(), 3u);
            ASSERT_EQ(layout.falseBits.size(), 1u);
            const std::uint64_t at = layout.falseBits[0];
            EXPECT_EQ(at % 8, shift);
            // The false magic lies wholly inside the second block: behind that block's own 48-bit
            // magic and ending before the third block's magic begins.
            EXPECT_GT(at, layout.blockBits[1] + 48);
            EXPECT_LT(at + 48, layout.blockBits[2]);
            EXPECT_EQ(BitsAt(layout.file, at, 48), magic);
        }
    }
    // Blocks of what other compressors write, one stream.
    fixture::HandMadeBlock unused;
    // Four equal bytes are followed by a repeat count in bzip2's first run-length step, so these
    // five bytes stand for 4 + 16 = 20 times 'a'. The two byte values are 'a' and 0x10; the four
    // symbols are the two run symbols, one move-to-front position and the end of block.
    unused.bytes = "aaaa\x10";
    unused.unusedLengths.assign(4, 20);  // two byte values in use: four symbols
    fixture::HandMadeBlock repeated;
    // A block that repeats itself has equal rotations. Undoing the sort then walks a cycle of
    // three positions three times instead of one cycle through all nine.
    repeated.bytes = "abcabcabc";
    const fixture::BlockLayout layout = fixture::HandMadeStream({unused, repeated});
    ExpectLayout(layout);
    EXPECT_EQ(layout.content, std::string(20, 'a') + "abcabcabc");
}

TEST(Fixture, SplicedStreamsPutBlocksAtEveryBitOffset) {
    std::vector<std::vector<std::string>> streams(3);
    for (std::uint32_t i = 0; i < 24; ++i) {
        // The pieces alternate between streams 0 and 1, twelve each, and stream 2 stays empty.
        // That is why 24 blocks but three end magics are expected below. The changing lengths and
        // contents spread the block starts over the bit offsets.
        streams[i % 2].push_back(fixture::Pseudorandom(100 + 37 * i, i) +
                                 fixture::ImageBytes(3, i * 11));
    }
    const fixture::BlockLayout layout = fixture::SplicedStreams(streams, 1);
    ExpectLayout(layout);
    EXPECT_EQ(layout.blockBits.size(), 24u);
    EXPECT_EQ(layout.endBits.size(), 3u);
    unsigned offsets = 0;
    // One mask bit for each offset within a byte: a block at bit 35 sets bit 3. 0xFF means that
    // all eight offsets occur.
    for (const std::uint64_t bit : layout.blockBits) offsets |= 1u << (bit % 8);
    EXPECT_EQ(offsets, 0xFFu);
    EXPECT_EQ(layout.file.substr(0, 4), "BZh1");
    // Joining must move the second layout's positions behind the first file, which ExpectLayout
    // checks by reading the magics there. The block counts add up to 24 + 3.
    const fixture::BlockLayout both =
        fixture::Concatenate({layout, fixture::StreamWithFalseMagic(0x314159265359, 3)});
    ExpectLayout(both);
    EXPECT_EQ(both.blockBits.size(), 27u);
    EXPECT_EQ(both.falseBits.size(), 1u);
}

// Bits put in between a block and what follows it: there they are, the magic right behind them,
// and libbzip2 decodes the blocks before them and fails there. None put in leaves the file as it
// was.
TEST(Fixture, BitsPutInBetweenBlocks) {
    const std::vector<std::string> pieces = {"first block", fixture::Pseudorandom(3000, 1),
                                             "last block"};
    const fixture::BlockLayout layout = fixture::SplicedStreams({{"a stream before"}, pieces}, 1);
    ASSERT_EQ(layout.blockBits.size(), 4u);
    // Block 0 is the stream before, so blockBits[2] is the second block of the second stream, and
    // endBits[1] is that stream's end.
    EXPECT_EQ(fixture::WithBitsInserted(layout, layout.blockBits[2], 0, 0), layout.file);
    const struct {
        std::uint64_t at;
        std::uint64_t magic;
        std::string before;  // the content of the blocks before the bits
    } places[] = {
        {layout.blockBits[2], 0x314159265359, "a stream before" + pieces[0]},
        {layout.endBits[1], 0x177245385090, "a stream before" + pieces[0] + pieces[1] + pieces[2]},
    };
    for (const auto& place : places) {
        for (const int count : {1, 7, 8, 13, 64}) {
            SCOPED_TRACE(testing::Message() << count << " bits at " << place.at);
            // Keeps the top `count` bits of the pattern: 7 gives 0x2D, 13 gives 0xB4B. A count of
            // 0 would shift by 64, which is undefined, so that case stands apart above.
            const std::uint64_t bits = 0x5A5A5A5A5A5A5A5Au >> (64 - count);
            const std::string file = fixture::WithBitsInserted(layout, place.at, bits, count);
            EXPECT_EQ(BitsAt(file, place.at, count), bits);
            EXPECT_EQ(BitsAt(file, place.at + static_cast<std::uint64_t>(count), 48), place.magic);
            // Behind the end magic's start come 48 bits of magic and 32 of checksum, then padding
            // to a whole byte. With the end magic at bit 1000 and 7 bits put in, 1087 bits take
            // 136 bytes.
            EXPECT_EQ(file.size(),
                      (layout.endBits[1] + 80 + static_cast<std::uint64_t>(count) + 7) / 8);
            // Byte by byte: all that comes out before the call that fails, which is the one that
            // gives the last byte of the block before the junk.
            fixture::DecompressOptions one;
            one.bytesPerCall = 1;
            const fixture::Decompression d = fixture::Decompress(file, one);
            EXPECT_FALSE(d.sound);
            // Exactly one byte is missing: with the bits behind "first block", 25 of the 15 + 11
            // bytes come out.
            EXPECT_TRUE(d.bytes + place.before.back() == place.before);
        }
    }
}

TEST(Fixture, HeaderRecordsEndWithTheClosingRecordOrWhereTheyStopFitting) {
    std::vector<std::string> records = fixture::TypicalRecords(1, 4, 2);
    const std::string header = fixture::Header(records);
    records[0] = header.substr(0, records[0].size());  // its total header length patched
    const std::vector<std::string> allButLast(records.begin(), records.end() - 1);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t headerLength;
        std::vector<std::string> expected;
    };
    // A record starts with a type byte and a two-byte length that counts these 3 bytes too, so
    // Record(3, "x") takes 4 bytes and a length of 2 cannot be valid. The second case leaves room
    // for the extra record, so only the closing record can end the walk there.
    const Case cases[] = {
        {"a header with image data behind it", header + fixture::ImageBytes(1, 16), header.size(),
         records},
        {"a record after the closing record", header + fixture::Record(3, "x"), header.size() + 4,
         records},
        {"a header length that cuts the last record", header, header.size() - 1, allButLast},
        {"bytes that end inside the last record", header.substr(0, header.size() - 1),
         header.size(), allButLast},
        {"a record length below 3",
         records[0] + fixture::RecordWithLength(3, 2, "") + records[1],
         100,
         {records[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixture::HeaderRecords(c.bytes, c.headerLength), c.expected);
    }
    EXPECT_EQ(fixture::TotalHeaderLengthOf(header), header.size());
    EXPECT_EQ(fixture::BigEndianAt(fixture::U64(0x0102030405060708), 1, 7), 0x02030405060708u);
}

TEST(Fixture, RunsAProgramInItsOwnSetting) {
    const fixture::TempDir dir;
    // A descriptor that this process leaves open across exec: the child must not have it.
    const int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    const std::string fd = std::to_string(inherited);
    struct Case {
        const char* name;
        std::string script;
        fixture::RunOptions options;
        int status;
        int signal;
        std::string out;
        std::string err;
    };
    // Bit d of the second option closes descriptor d, so 1 << 1 closes standard output. Run sets
    // either the exit status or the signal, which leaves status at -1 for the shell that kills
    // itself.
    const Case cases[] = {
        {"in the directory, with the environment set",
         "pwd; echo \"$FIXTURE_SETTING\" >&2; exit 3",
         {{{"FIXTURE_SETTING", "set"}}, 0, {}},
         3,
         0,
         dir.path.string() + "\n",
         "set\n"},
        {"descriptors above 2 closed",
         "[ -e /proc/$$/fd/" + fd + " ] && echo open || echo closed",
         {},
         0,
         0,
         "closed\n",
         ""},
        {"standard output closed",
         "[ -e /proc/$$/fd/1 ] || echo closed >&2",
         {{}, 1 << 1, {}},
         0,
         0,
         "",
         "closed\n"},
        {"with a limit", "ulimit -n", {{}, 0, {{RLIMIT_NOFILE, 7}}}, 0, 0, "7\n", ""},
        {"ended by a signal", "kill -TERM $$", {}, -1, SIGTERM, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::RunResult run =
            fixture::Run("/bin/sh", {"-c", c.script}, dir.path, c.options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.signal, c.signal);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    close(inherited);
    // The start fails in the child, after the fork, so it shows as exit status 127 and a message
    // in the captured standard error, not as an exception.
    const fixture::RunResult missing = fixture::Run(dir.path / "absent", {}, dir.path);
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.err, "cannot start " + (dir.path / "absent").string() + "\n");
}

TEST(Fixture, MemoryOutputCanCountWithoutKeeping) {
    fixture::MemoryOutput output(3, false, fixture::MemoryOutput::Mode::kCountOnly);
    const std::vector<char> block(1 << 20, 'x');
    // With one item of 1 MiB, fwrite returns 1 for a full write and 0 for a failed one. The third
    // write is the one told to fail: it adds to `writes` but not to `written` or `position`.
    EXPECT_EQ(std::fwrite(block.data(), block.size(), 1, output.file), 1u);
    EXPECT_EQ(std::fwrite(block.data(), block.size(), 1, output.file), 1u);
    EXPECT_EQ(std::fwrite(block.data(), block.size(), 1, output.file), 0u);
    EXPECT_EQ(output.written, 2u << 20);
    EXPECT_EQ(output.position, 2u << 20);
    EXPECT_EQ(output.writes, 3);
    EXPECT_EQ(output.bytes, "");
}

}  // namespace
