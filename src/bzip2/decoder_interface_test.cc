// The interface of our decoder as the join uses it: pieces of any size, a file descriptor, a new
// decoder going on from a saved position or started at a block's magic, a block left unread or
// dropped, its size before its bytes, its memory, and decoders on several threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "bzip2/crc.h"
#include "bzip2/decoder.h"
#include "bzip2/decoder_testing.h"
#include "bzip2/framing.h"
#include "fixture.h"

namespace {

using namespace decoder_testing;

// --- The interface --------------------------------------------------------------------------

TEST(DecoderInterface, PiecesOfAnySizeGiveTheSameBytes) {
    const std::string data = Runs() + ImageLike(30000, 4);
    const std::string stream = fixture::CompressPieces(data, {100, 100, 70000});
    for (const std::size_t piece :
         std::initializer_list<std::size_t>{1, 2, 3, 7, 255, 4096, 1 << 20}) {
        SCOPED_TRACE(piece);
        const Decoded ours = Decode(stream, piece);
        EXPECT_TRUE(ours.accepted);
        EXPECT_TRUE(ours.bytes == data);
    }
}

TEST(DecoderInterface, ReadsAFileDescriptorWithItsOwnOffsets) {
    fixture::TempDir dir;
    const std::string data = ImageLike(200000, 8);
    const std::string stream = fixture::Compress(data, 1) + fixture::Compress("tail", 2);
    fixture::WriteFile(dir.path / "segment.bz2", stream);
    const int fd = open((dir.path / "segment.bz2").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    bzip2::Source source;
    source.fd = fd;
    bzip2::Decoder decoder;
    const Decoded ours = DecodeWith(decoder, source, 5000);
    EXPECT_TRUE(ours.accepted);
    EXPECT_TRUE(ours.bytes == data + "tail");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);

    bzip2::Source closed;
    closed.fd = fd;  // closed now: the first read fails
    EXPECT_FALSE(DecodeWith(decoder, closed, 5000).accepted);
}

// Each block boundary saved, and a new decoder started there: it goes on with the same bytes and
// the same checks (a wrong combined CRC carried over is found at the stream's end).
TEST(DecoderInterface, ANewDecoderGoesOnFromASavedPosition) {
    const std::string data = ImageLike(180000, 6);
    const std::string stream = fixture::CompressPieces(data, {150000});
    bzip2::Decoder first;
    bzip2::Start(first, Memory(stream));
    std::string before;
    std::vector<std::uint8_t> out(10000);
    int boundaries = 0;
    for (;;) {
        bzip2::Position position;
        ASSERT_TRUE(bzip2::SavePosition(first, position));
        bzip2::Decoder next;
        const Decoded rest = DecodeWith(next, Memory(stream), 3000, position);
        EXPECT_TRUE(rest.accepted);
        EXPECT_TRUE(before + rest.bytes == data);
        if (position.level != 0 && before.size() > 0) {
            bzip2::Position wrong = position;
            wrong.combinedCrc ^= 1;
            EXPECT_FALSE(DecodeWith(next, Memory(stream), 3000, wrong).accepted);
        }
        ++boundaries;

        const Status status = bzip2::NextBlock(first);
        if (status == Status::kEndOfInput) break;
        if (status == Status::kStreamEnd) continue;
        ASSERT_EQ(status, Status::kBlock);
        bzip2::Position inside;
        EXPECT_FALSE(bzip2::SavePosition(first, inside));
        Status taking = Status::kBlock;
        while (taking == Status::kBlock) {
            std::size_t taken = 0;
            taking = bzip2::Take(first, out.data(), out.size(), taken);
            before.append(reinterpret_cast<const char*>(out.data()), taken);
        }
        ASSERT_EQ(taking, Status::kBlockEnd);
    }
    EXPECT_TRUE(before == data);
    EXPECT_GE(boundaries, 7);  // start, blocks of both streams, stream ends, end of input
}

// A decoder started at a block's magic, found by its bits at any bit offset (as a reader that
// splits a file into blocks finds them), with the stream's block size and a combined CRC of 0:
// it decodes that block alone, tells its stored CRC, and stands right behind it. Those CRCs make
// the stream's combined CRC. Started at a stream's first byte between streams, it reads the
// stream's header and first block.
TEST(DecoderInterface, StartsAtABlockMagicAtAnyBitOffset) {
    std::vector<std::vector<std::string>> pieces(2);
    for (std::uint32_t i = 0; i < 32; ++i)
        pieces[i / 16].push_back(Text(500 + 97 * i) + Pseudorandom(300 + 61 * i, i));
    const fixture::BlockLayout layout = fixture::SplicedStreams(pieces, 2);
    unsigned offsets = 0;
    std::vector<std::uint32_t> crcs;
    bzip2::Decoder decoder;
    std::vector<std::uint8_t> out(1 << 16);
    for (std::size_t i = 0; i < layout.blockBits.size(); ++i) {
        const std::uint64_t bit = layout.blockBits[i];
        SCOPED_TRACE(testing::Message() << "block " << i << " at bit " << bit);
        offsets |= 1u << (bit % 8);
        bzip2::Start(decoder, Memory(layout.file),
                     bzip2::Position{bit / 8, static_cast<unsigned>(bit % 8), 2, 0});
        ASSERT_EQ(bzip2::NextBlock(decoder), Status::kBlock);
        std::size_t taken = 0;
        ASSERT_EQ(bzip2::Take(decoder, out.data(), out.size(), taken), Status::kBlockEnd);
        const std::string& piece = pieces[i / 16][i % 16];
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.data()), taken) == piece);
        EXPECT_EQ(bzip2::BlockCrc(decoder), fixture::Bzip2Crc(piece));
        crcs.push_back(bzip2::BlockCrc(decoder));
        bzip2::Position behind;
        ASSERT_TRUE(bzip2::SavePosition(decoder, behind));
        const std::uint64_t next = i % 16 == 15 ? layout.endBits[i / 16] : layout.blockBits[i + 1];
        EXPECT_EQ(behind.byte * 8 + behind.bit, next);
        EXPECT_EQ(behind.level, 2);
    }
    EXPECT_EQ(offsets, 0xFFu);
    for (std::size_t s = 0; s < 2; ++s) {
        std::uint32_t combined = 0;
        for (std::size_t i = 0; i < 16; ++i)
            combined = bzip2::CombineCrc(combined, crcs[s * 16 + i]);
        EXPECT_EQ(combined, BitsAt(layout.file, layout.endBits[s] + 48, 32));
    }

    const std::uint64_t second = (layout.endBits[0] + 80 + 7) / 8;  // the second stream's byte
    bzip2::Start(decoder, Memory(layout.file), bzip2::Position{second, 0, 0, 0});
    EXPECT_EQ(bzip2::BlockCrc(decoder), 0u);
    ASSERT_EQ(bzip2::NextBlock(decoder), Status::kBlock);
    std::size_t taken = 0;
    ASSERT_EQ(bzip2::Take(decoder, out.data(), out.size(), taken), Status::kBlockEnd);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.data()), taken) == pieces[1][0]);
    EXPECT_EQ(bzip2::BlockCrc(decoder), crcs[16]);
}

TEST(DecoderInterface, NextBlockFinishesABlockLeftUnreadAndChecksIt) {
    const std::string data = ImageLike(120000, 2);
    const std::string stream = fixture::Compress(data, 1);
    bzip2::Decoder decoder;
    bzip2::Start(decoder, Memory(stream));
    ASSERT_EQ(bzip2::NextBlock(decoder), Status::kBlock);
    std::uint8_t header[16];
    std::size_t taken = 0;
    EXPECT_EQ(bzip2::Take(decoder, header, sizeof header, taken), Status::kBlock);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), taken), data.substr(0, 16));
    Status status = bzip2::NextBlock(decoder);
    int blocks = 1;
    for (; status == Status::kBlock; status = bzip2::NextBlock(decoder)) ++blocks;
    EXPECT_EQ(status, Status::kStreamEnd);
    EXPECT_GE(blocks, 2);
    EXPECT_EQ(bzip2::NextBlock(decoder), Status::kEndOfInput);
    EXPECT_EQ(bzip2::NextBlock(decoder), Status::kEndOfInput);

    std::string damaged = stream;
    FlipBit(damaged, kBlockCrcBit + 5);
    bzip2::Start(decoder, Memory(damaged));
    ASSERT_EQ(bzip2::NextBlock(decoder), Status::kBlock);
    EXPECT_EQ(bzip2::NextBlock(decoder), Status::kRefused);
    EXPECT_EQ(bzip2::Take(decoder, header, sizeof header, taken), Status::kRefused);
    EXPECT_EQ(taken, 0u);
}

// Drop drops a block's bytes as Take would hand them out, and refuses to drop more than it has.
TEST(DecoderInterface, DropDropsTheBytesTakeWouldGive) {
    const std::string data = ImageLike(50000, 2);  // one block at block size 1
    const std::string stream = fixture::Compress(data, 1);
    bzip2::Decoder decoder;
    std::uint8_t piece[64];
    std::size_t taken = 0;
    for (const std::size_t skipped :
         {std::size_t{0}, std::size_t{1}, std::size_t{4097}, data.size() - 64}) {
        SCOPED_TRACE(skipped);
        bzip2::Start(decoder, Memory(stream));
        ASSERT_EQ(bzip2::NextBlock(decoder), Status::kBlock);
        EXPECT_EQ(bzip2::Drop(decoder, skipped), Status::kBlock);
        EXPECT_EQ(bzip2::Take(decoder, piece, sizeof piece, taken),
                  skipped + sizeof piece < data.size() ? Status::kBlock : Status::kBlockEnd);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), taken), data.substr(skipped, 64));
    }
    bzip2::Start(decoder, Memory(stream));
    ASSERT_EQ(bzip2::NextBlock(decoder), Status::kBlock);
    EXPECT_EQ(bzip2::Drop(decoder, data.size()), Status::kBlockEnd);
    bzip2::Start(decoder, Memory(stream));
    ASSERT_EQ(bzip2::NextBlock(decoder), Status::kBlock);
    EXPECT_EQ(bzip2::Drop(decoder, data.size() + 1), Status::kRefused);
    EXPECT_EQ(bzip2::Drop(decoder, 0), Status::kRefused);  // no block out
}

// A block's size and where it ends are known as soon as it is decoded, before its bytes are taken:
// the bytes Take then gives and the place SavePosition then gives, for every block of streams with
// runs of every length, a block that repeats exactly, and several streams.
TEST(DecoderInterface, BlockSizeAndEndBeforeItsBytesAreTaken) {
    const std::vector<Case> cases = {
        {"one byte", "x"},
        {"runs around the thresholds", Runs()},
        {"text over several blocks", Text(350000)},
        {"a long run", std::string(3000000, 'z')},
        {"all byte values repeated", AllByteValues() + AllByteValues()},
    };
    for (const Case& c : cases) {
        for (const int level : {1, 9}) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            const std::string stream =
                fixture::Compress(c.data, level) +
                fixture::Compress(c.data.substr(0, c.data.size() / 3), level);
            bzip2::Decoder decoder;
            bzip2::Start(decoder, Memory(stream));
            std::vector<std::uint8_t> buffer(1 << 16);
            Status status = Status::kBlock;
            int blocks = 0;
            while ((status = bzip2::NextBlock(decoder)) == Status::kBlock ||
                   status == Status::kStreamEnd) {
                if (status == Status::kStreamEnd) continue;
                ++blocks;
                const std::uint64_t size = bzip2::BlockSize(decoder);
                const std::uint64_t end = bzip2::BlockEndBit(decoder);
                EXPECT_EQ(bzip2::BlockLevel(decoder), level);
                std::uint64_t taken = 0;
                std::size_t piece = 0;
                do {
                    status = bzip2::Take(decoder, buffer.data(), buffer.size(), piece);
                    taken += piece;
                } while (status == Status::kBlock);
                ASSERT_EQ(status, Status::kBlockEnd);
                EXPECT_EQ(size, taken);
                bzip2::Position position;
                ASSERT_TRUE(bzip2::SavePosition(decoder, position));
                EXPECT_EQ(end, position.byte * 8 + position.bit);
                EXPECT_EQ(bzip2::BlockSize(decoder), 0u);  // no block out now
            }
            EXPECT_EQ(status, Status::kEndOfInput);
            EXPECT_GE(blocks, 1);
        }
    }
}

// A decoder holds the memory of the largest block size it met, as MostMemoryBytes says, and no
// more: a decoder of its own for each block size, and one for blocks of every size in turn.
TEST(DecoderInterface, OneDecoderForBlocksOfEverySizeHoldsOneBlocksMemory) {
    const std::string data = Text(10000);
    for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE(level);
        bzip2::Decoder own;
        EXPECT_TRUE(DecodeWith(own, Memory(fixture::Compress(data, level)), 4096).bytes == data);
        EXPECT_EQ(bzip2::MemoryBytes(own), bzip2::MostMemoryBytes(level));
        if (level > 1) {
            EXPECT_LT(bzip2::MostMemoryBytes(level - 1), bzip2::MostMemoryBytes(level));
        }
    }
    bzip2::Decoder decoder;
    EXPECT_EQ(bzip2::MemoryBytes(decoder), 0u);
    for (const int level : {1, 9, 3}) {
        EXPECT_TRUE(DecodeWith(decoder, Memory(fixture::Compress(data, level)), 4096).bytes ==
                    data);
    }
    EXPECT_EQ(bzip2::MemoryBytes(decoder), bzip2::MostMemoryBytes(9));
}

// Decoders on several threads at once, each with its own input and memory, as the join will run
// them (the thread sanitizer build checks that they share nothing).
TEST(DecoderInterface, DecodersOnSeveralThreadsAtOnce) {
    std::vector<std::string> data;
    std::vector<std::string> streams;
    for (std::uint32_t t = 0; t < 3; ++t) {
        data.push_back(ImageLike(60000 + 1000 * t, t));
        streams.push_back(fixture::Compress(data.back(), 1));
    }
    std::vector<std::string> decoded(3);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            bzip2::Decoder decoder;
            for (int round = 0; round < 3; ++round)
                decoded[t] = DecodeWith(decoder, Memory(streams[t]), 4096).bytes;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < 3; ++t) EXPECT_TRUE(decoded[t] == data[t]);
}

}  // namespace
