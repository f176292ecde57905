// Our decoder against libbzip2: streams made with libbzip2's compressor, decoded by both and
// compared whole; damaged streams, which it must refuse; and the interface that the join uses
// (pieces of any size, a file descriptor, a new decoder going on from a saved position).
#include "bzip2/decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bzip2/crc.h"
#include "bzip2/framing.h"
#include "bzip2/inverse_bwt.h"
#include "fixture.h"

namespace {

using bzip2::Status;
using fixture::Pseudorandom;

// What our decoder made of a whole input.
struct Decoded {
    std::string bytes;      // every byte handed out, accepted or not
    bool accepted = false;  // every block and stream ended with its checks passed, and the
                            // input ended after a whole stream
    std::vector<std::size_t> streamSizes;
};

Decoded DecodeWith(bzip2::Decoder& decoder, const bzip2::Source& source, std::size_t piece,
                   const bzip2::Position& from = {}) {
    Decoded result;
    bzip2::Start(decoder, source, from);
    std::vector<std::uint8_t> out(piece);
    std::size_t streamStart = 0;
    for (;;) {
        const Status status = bzip2::NextBlock(decoder);
        if (status == Status::kEndOfInput) {
            result.accepted = true;
            return result;
        }
        if (status == Status::kStreamEnd) {
            result.streamSizes.push_back(result.bytes.size() - streamStart);
            streamStart = result.bytes.size();
            continue;
        }
        if (status != Status::kBlock) return result;
        Status taking = Status::kBlock;
        while (taking == Status::kBlock) {
            std::size_t taken = 0;
            taking = bzip2::Take(decoder, out.data(), piece, taken);
            EXPECT_LE(taken, piece);
            result.bytes.append(reinterpret_cast<const char*>(out.data()), taken);
            if (taking == Status::kBlock) {
                EXPECT_EQ(taken, piece);
            }
        }
        if (taking != Status::kBlockEnd) return result;
    }
}

bzip2::Source Memory(const std::string& file) {
    bzip2::Source source;
    source.data = reinterpret_cast<const std::uint8_t*>(file.data());
    source.size = file.size();
    return source;
}

Decoded Decode(const std::string& file, std::size_t piece = 65536) {
    bzip2::Decoder decoder;
    return DecodeWith(decoder, Memory(file), piece);
}

// The contract on one input: when we accept it, libbzip2 decodes it soundly to the same bytes and
// streams. Returns whether we accepted it.
bool CheckAgainstLibbzip2(const std::string& file, std::size_t piece = 65536) {
    const Decoded ours = Decode(file, piece);
    if (!ours.accepted) return false;
    const fixture::Decompression theirs = fixture::Decompress(file);
    EXPECT_TRUE(theirs.sound) << "accepted a stream that libbzip2 rejects";
    EXPECT_TRUE(ours.bytes == theirs.bytes) << "bytes differ from libbzip2's";
    EXPECT_EQ(ours.streamSizes, theirs.streamSizes);
    return true;
}

// 16-bit big-endian pixels of 10-bit counts: a smooth gradient with a little noise, and flat
// stretches of zero.
std::string ImageLike(std::size_t pixels, std::uint32_t seed) {
    std::string bytes;
    for (std::size_t i = 0; i < pixels; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t x = i % 640;
        unsigned value =
            x < 80 ? 0 : static_cast<unsigned>((x * 3 + i / 640) % 1024 + (seed >> 29));
        value &= 1023;
        bytes += static_cast<char>(value >> 8);
        bytes += static_cast<char>(value & 0xFF);
    }
    return bytes;
}

std::string Text(std::size_t count) {
    static const char* const words[] = {"the ",   "segment ", "header ", "of ",   "an ",
                                        "image ", "band\n",   "record ", "line ", "data, "};
    std::string text;
    for (std::size_t i = 0; text.size() < count; ++i) text += words[(i * 7 + i / 3) % 10];
    text.resize(count);
    return text;
}

// Runs of one byte around the thresholds of the final run-length stage, between other bytes.
std::string Runs() {
    std::string bytes;
    for (const std::size_t length : std::initializer_list<std::size_t>{
             1,   2,   3,   4,   5,   6,   7,   254, 255, 256,  257,
             258, 259, 260, 261, 262, 263, 264, 514, 515, 1000, 100000}) {
        bytes += std::string(length, 'a');
        bytes += 'b';
        bytes += std::string(length, static_cast<char>(0xFF));
        bytes += std::string(length % 7 + 1, 'c');
    }
    return bytes;
}

std::string AllByteValues() {
    std::string bytes;
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
        for (int value = 255; value >= 0; --value)
            bytes += std::string(static_cast<std::size_t>(round) + 1, static_cast<char>(value));
    }
    return bytes;
}

// The bytes that fill a block of size `level` exactly: libbzip2 puts 100000 x level - 19 bytes
// (after its first run-length stage, which leaves bytes without runs as they are) in a block.
std::string FullBlock(int level) {
    return Pseudorandom(100000u * static_cast<unsigned>(level) - 19, 7);
}

struct Case {
    const char* name;
    std::string data;
};

class DifferentialTable : public testing::TestWithParam<int> {};

TEST_P(DifferentialTable, EveryStreamDecodesToLibbzip2sBytes) {
    const int level = GetParam();
    const std::size_t block = 100000u * static_cast<unsigned>(level);
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte", "x"},
        {"one zero byte", std::string(1, '\0')},
        {"runs around 4, 5, 255, 256, 259, 260", Runs()},
        {"all byte values", AllByteValues()},
        {"one full block", FullBlock(level)},
        {"random bytes over two blocks", Pseudorandom(block + 4321, 99)},
        {"text", Text(block / 3)},
        {"image-like 16-bit pixels over several blocks", ImageLike(block * 3 / 4, 5)},
        {"one long run", std::string(block * 3, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = fixture::Compress(c.data, level);
        const Decoded ours = Decode(stream);
        EXPECT_TRUE(ours.accepted);
        EXPECT_TRUE(ours.bytes == c.data);
        EXPECT_TRUE(CheckAgainstLibbzip2(stream));
    }
    // Several streams one after another, an empty one among them.
    const std::string text = Text(block / 2);
    const std::string streams = fixture::Compress(text.substr(0, 1000), level) +
                                fixture::Compress("", level) +
                                fixture::Compress(text.substr(1000), level);
    const Decoded ours = Decode(streams, 777);
    EXPECT_TRUE(ours.accepted);
    EXPECT_TRUE(ours.bytes == text);
    EXPECT_EQ(ours.streamSizes, (std::vector<std::size_t>{1000, 0, text.size() - 1000}));
    EXPECT_TRUE(CheckAgainstLibbzip2(streams));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DifferentialTable, testing::Range(1, 10));

// --- Damaged streams ------------------------------------------------------------------------

bool BitAt(const std::string& bytes, std::size_t bit) {
    const unsigned byte = static_cast<unsigned char>(bytes[bit / 8]);
    return (byte >> (7 - bit % 8) & 1u) != 0;
}

void FlipBit(std::string& bytes, std::size_t bit) {
    bytes[bit / 8] =
        static_cast<char>(static_cast<unsigned char>(bytes[bit / 8]) ^ (0x80u >> (bit % 8)));
}

std::uint64_t BitsAt(const std::string& bytes, std::size_t bit, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 1 | (BitAt(bytes, bit + static_cast<std::size_t>(i)) ? 1 : 0);
    return value;
}

void SetBits(std::string& bytes, std::size_t bit, int count, std::uint64_t value) {
    for (int i = 0; i < count; ++i) {
        const bool want = (value >> (count - 1 - i) & 1) != 0;
        if (BitAt(bytes, bit + static_cast<std::size_t>(i)) != want)
            FlipBit(bytes, bit + static_cast<std::size_t>(i));
    }
}

// Fields of the first block of a stream, as bit offsets.
constexpr std::size_t kBlockCrcBit = 32 + 48;
constexpr std::size_t kRandomisedBit = kBlockCrcBit + 32;
constexpr std::size_t kOrigPtrBit = kRandomisedBit + 1;
constexpr std::size_t kSymbolMapBit = kOrigPtrBit + 24;

// The bit offset of the number of tables in the first block of `stream`.
std::size_t GroupsBit(const std::string& stream) {
    const std::uint64_t ranges = BitsAt(stream, kSymbolMapBit, 16);
    return kSymbolMapBit + 16 + 16 * static_cast<std::size_t>(__builtin_popcountll(ranges));
}

// The bit offset of the end-of-stream magic of a stream that ends `stream`.
std::size_t EndMagicBit(const std::string& stream) {
    for (std::size_t padding = 0; padding < 8; ++padding) {
        const std::size_t bit = stream.size() * 8 - padding - bzip2::kMagicBits - bzip2::kCrcBits;
        if (BitsAt(stream, bit, bzip2::kMagicBits) == bzip2::kEndMagic) return bit;
    }
    ADD_FAILURE() << "no end-of-stream magic";
    return 0;
}

// --- Streams of other compressors -----------------------------------------------------------

// A program found on PATH (empty when there is none).
std::filesystem::path OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    return {};
}

// The compressors whose streams the decoder must decode, at block size `level`: bzip2, lbzip2 on
// one thread and on two, pbzip2 on one thread and on two (splitting the input by `level` times
// 100 kB, compressing at -9), and Python's bz2. scripts/install-deps.sh installs them all.
struct Compressor {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;  // then the input file
};

std::vector<Compressor> Compressors(int level) {
    const std::string l = std::to_string(level);
    return {
        {"bzip2 -" + l, "bzip2", {"-c", "-" + l}},
        {"lbzip2 -n1 -" + l, "lbzip2", {"-c", "-n1", "-" + l}},
        {"lbzip2 -n2 -" + l, "lbzip2", {"-c", "-n2", "-" + l}},
        {"pbzip2 -p1 -" + l, "pbzip2", {"-c", "-p1", "-" + l}},
        {"pbzip2 -p2 -b" + l + " -9", "pbzip2", {"-c", "-p2", "-b" + l, "-9"}},
        {"python3 bz2 " + l,
         "python3",
         {"-c",
          "import bz2, sys; sys.stdout.buffer.write(bz2.compress(open(sys.argv[2], 'rb').read(), "
          "int(sys.argv[1])))",
          l}},
    };
}

// The bytes of each case, compressed by each compressor at one block size, decoded by us to the
// bytes and by libbzip2 to the same. Among them, blocks of one symbol (lbzip2 writes a table of
// 20-bit codes that no selector names) and blocks that repeat exactly (a BWT vector of several
// cycles): "aaa", short periods, all 256 byte values again and again.
class CompressorTable : public testing::TestWithParam<int> {};

TEST_P(CompressorTable, EveryCompressorsStreamsDecodeToTheirBytes) {
    const int level = GetParam();
    const std::size_t block = 100000u * static_cast<unsigned>(level);
    std::string all256;
    for (int value = 0; value < 256; ++value) all256 += static_cast<char>(value);
    auto times = [](const std::string& piece, std::size_t count) {
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i) bytes += piece;
        return bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte", "x"},
        {"aaa", "aaa"},
        {"one byte value, 100000 times", std::string(100000, 'a')},
        {"a period of 3 bytes", times("abc", 5000)},
        {"a period of 7 bytes", times("q\x01rs\x02tu", 3000)},
        {"all byte values 200 times", times(all256, 200)},
        {"all byte values over more than a block", times(all256, block / 256 + 100)},
        {"random bytes over two blocks", Pseudorandom(block + 4321, 99)},
        {"text", Text(block / 3)},
        {"image-like 16-bit pixels over several blocks", ImageLike(block * 3 / 4, 5)},
    };
    fixture::TempDir dir;
    for (const Compressor& compressor : Compressors(level)) {
        SCOPED_TRACE(compressor.name);
        const std::filesystem::path program = OnPath(compressor.program);
        ASSERT_FALSE(program.empty())
            << compressor.program << " is missing: scripts/install-deps.sh installs it";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fixture::WriteFile(dir.path / "input", c.data);
            std::vector<std::string> arguments = compressor.arguments;
            arguments.push_back((dir.path / "input").string());
            const fixture::RunResult run = fixture::Run(program, arguments, dir.path);
            ASSERT_EQ(run.status, 0) << run.err;
            const Decoded ours = Decode(run.out);
            EXPECT_TRUE(ours.accepted);
            EXPECT_TRUE(ours.bytes == c.data);
            EXPECT_TRUE(CheckAgainstLibbzip2(run.out));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CompressorTable, testing::Range(1, 10));

// A table that no selector names, as lbzip2 writes one, of every code length: complete or not,
// oversubscribed or not, libbzip2 never reads it, and neither may we refuse it.
TEST(DecoderAccepts, ATableThatNoSelectorNamesWhateverItsLengths) {
    const std::vector<Case> cases = {
        {"text over two blocks", Text(150000)},
        {"one byte value", std::string(5000, 'a')},
        {"image-like", ImageLike(300, 3)},
    };
    for (const Case& c : cases) {
        for (const int length : {1, 2, 5, 9, 10, 11, 19, 20}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << length << " bits");
            const std::string stream =
                fixture::WithUnusedTable(fixture::Compress(c.data, 1), length);
            ASSERT_TRUE(stream != fixture::Compress(c.data, 1)) << "six tables already";
            EXPECT_TRUE(fixture::Decompress(stream).sound);
            EXPECT_TRUE(Decode(stream).bytes == c.data);
            EXPECT_TRUE(CheckAgainstLibbzip2(stream));
        }
    }
}

// The rotations of `s`, sorted as the BWT sorts them: rotation r is s[r..] + s[..r].
std::vector<std::uint32_t> SortedRotations(const std::string& s) {
    const std::size_t n = s.size();
    std::vector<std::uint32_t> rotations(n);
    for (std::uint32_t i = 0; i < n; ++i) rotations[i] = i;
    std::sort(rotations.begin(), rotations.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t k = 0; k < n; ++k) {
            const auto x = static_cast<unsigned char>(s[(a + k) % n]);
            const auto y = static_cast<unsigned char>(s[(b + k) % n]);
            if (x != y) return x < y;
        }
        return false;
    });
    return rotations;
}

// The inverse BWT walks a block as chains that start at origPtr and at points spread over the
// block (bzip2::ChainStarts). A block whose origPtr falls on one of those points, or next to one,
// is a block like any other. The blocks here are all rotations of the same random bytes (no runs,
// so libbzip2's first stage leaves them alone): the same BWT, with origPtr the rank of the
// rotation chosen.
TEST(DecoderAccepts, OrigPtrOnEveryChainStartAndNextToIt) {
    for (const std::size_t n : {std::size_t{8192}, std::size_t{100000 - 19}}) {
        const std::string base = Pseudorandom(n, 77);
        const std::vector<std::uint32_t> rotations = SortedRotations(base);
        std::uint32_t starts[bzip2::kChains];
        const int chains = bzip2::ChainStarts(n, 0, starts);
        ASSERT_GE(chains, 3);
        std::vector<std::uint32_t> targets = {static_cast<std::uint32_t>(n - 1)};
        for (int k = 0; k < chains; ++k) {
            for (const std::uint32_t target : {starts[k] - 1, starts[k], starts[k] + 1}) {
                if (target < n) targets.push_back(target);
            }
        }
        for (const std::uint32_t origPtr : targets) {
            SCOPED_TRACE(testing::Message() << n << " bytes, origPtr " << origPtr);
            const std::uint32_t r = rotations[origPtr];
            const std::string data = base.substr(r) + base.substr(0, r);
            const std::string stream = fixture::Compress(data, 1);
            ASSERT_EQ(BitsAt(stream, kOrigPtrBit, 24), origPtr);
            const Decoded ours = Decode(stream);
            EXPECT_TRUE(ours.accepted);
            EXPECT_TRUE(ours.bytes == data);
            EXPECT_TRUE(CheckAgainstLibbzip2(stream));
        }
    }
}

TEST(DecoderRefuses, EveryCutExceptBetweenStreams) {
    const std::string first = fixture::Compress(Text(3000), 1);
    const std::string second = fixture::Compress(ImageLike(1500, 3), 1);
    const std::string both = first + second;
    for (std::size_t cut = 0; cut < both.size(); ++cut) {
        SCOPED_TRACE(cut);
        const bool whole = cut == 0 || cut == first.size();
        EXPECT_EQ(CheckAgainstLibbzip2(both.substr(0, cut), cut % 3 == 0 ? 1 : 4096), whole);
    }
    EXPECT_TRUE(CheckAgainstLibbzip2(both));
}

// A flip may leave the output alone (in the code lengths of a table that no selector names, say):
// then both decoders accept it. Any other is refused.
TEST(DecoderRefuses, FlippedBitsOrAcceptsOnlyWhatLibbzip2Decodes) {
    const std::string stream = fixture::Compress(Text(2000) + ImageLike(500, 9), 1);
    for (std::size_t bit = 0; bit < stream.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        std::string damaged = stream;
        FlipBit(damaged, bit);
        CheckAgainstLibbzip2(damaged);
    }
}

TEST(DecoderRefuses, FieldsOutOfRangeAndChecksThatDoNotMatch) {
    const std::string stream = fixture::Compress(Text(5000), 1);
    ASSERT_TRUE(Decode(stream).accepted);
    std::vector<std::pair<const char*, std::string>> damaged;
    auto add = [&](const char* name, std::size_t bit, int count, std::uint64_t value) {
        std::string copy = stream;
        SetBits(copy, bit, count, value);
        damaged.emplace_back(name, copy);
    };
    add("block size digit 0", 24, 8, '0');
    add("block size digit ':'", 24, 8, ':');
    add("no 'BZh'", 0, 8, 'b');
    add("block magic", 32, 8, 0x30);
    add("block CRC", kBlockCrcBit, 32, BitsAt(stream, kBlockCrcBit, 32) ^ 1);
    add("randomised block", kRandomisedBit, 1, 1);
    add("origPtr beyond the block", kOrigPtrBit, 24, 0xFFFFFF);
    add("origPtr at the number of bytes", kOrigPtrBit, 24, 5000);
    add("no byte value in use", kSymbolMapBit, 16, 0);
    add("one table", GroupsBit(stream), 3, 1);
    add("seven tables", GroupsBit(stream), 3, 7);
    add("no selectors", GroupsBit(stream) + 3, 15, 0);
    const std::size_t end = EndMagicBit(stream);
    add("end magic", end, 8, 0x17 ^ 0x40);
    add("combined CRC", end + 48, 32, BitsAt(stream, end + 48, 32) ^ 0x80000000u);
    damaged.emplace_back("a second stream cut after its header", stream + "BZh9");
    damaged.emplace_back("trailing garbage", stream + "x");
    damaged.emplace_back("trailing zero bytes", stream + std::string(4, '\0'));
    damaged.emplace_back("a second stream of another block size, cut",
                         stream + fixture::Compress("abc", 9).substr(0, 20));
    damaged.emplace_back("a stream header alone", "BZh9");
    damaged.emplace_back("no stream", "BZ");
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CheckAgainstLibbzip2(bytes));
    }
}

// A stream whose first block holds `extra` more selectors than it uses (each the first table).
std::string WithExtraSelectors(const std::string& stream, std::uint32_t extra) {
    const std::size_t groupsBit = GroupsBit(stream);
    const auto groups = static_cast<unsigned>(BitsAt(stream, groupsBit, 3));
    const std::size_t countBit = groupsBit + 3;
    const auto count = static_cast<std::uint32_t>(BitsAt(stream, countBit, 15));
    std::size_t bit = countBit + 15;
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned j = 0;
        while (BitAt(stream, bit++)) EXPECT_LT(++j, groups);
    }
    // Bits: up to the count, the new count, the old selectors, zeros, the rest; then the end
    // marker's padding is made up anew.
    std::string bits;
    for (std::size_t b = 0; b < stream.size() * 8; ++b) bits += BitAt(stream, b) ? '1' : '0';
    std::string count15;
    for (int i = 14; i >= 0; --i) count15 += ((count + extra) >> i & 1) ? '1' : '0';
    const std::size_t end = EndMagicBit(stream) + 80;
    bits = bits.substr(0, countBit) + count15 + bits.substr(countBit + 15, bit - countBit - 15) +
           std::string(extra, '0') + bits.substr(bit, end - bit);
    bits.resize((bits.size() + 7) / 8 * 8, '0');
    std::string bytes(bits.size() / 8, '\0');
    for (std::size_t b = 0; b < bits.size(); ++b) {
        if (bits[b] == '1') FlipBit(bytes, b);
    }
    return bytes;
}

TEST(DecoderAccepts, SelectorsBeyondTheFirst18002AreReadAndIgnored) {
    const std::string data = Text(20000);
    const std::string stream = fixture::Compress(data, 1);
    for (const std::uint32_t extra : {1u, 100u, 18002u, 20000u}) {
        SCOPED_TRACE(extra);
        const std::string padded = WithExtraSelectors(stream, extra);
        EXPECT_TRUE(fixture::Decompress(padded).sound);
        EXPECT_TRUE(CheckAgainstLibbzip2(padded));
        EXPECT_TRUE(Decode(padded).bytes == data);
    }
}

// --- Blocks made by hand --------------------------------------------------------------------

// Streams made bit by bit (fixture::HandMadeStream, with right CRCs), of what libbzip2's
// compressor writes for some data only, or what other compressors write, or no compressor.
TEST(HandMadeStreams, NormalOnesDecodeAsLibbzip2DecodesThem) {
    std::vector<std::pair<const char*, fixture::HandMadeBlock>> cases;
    fixture::HandMadeBlock plain;
    plain.bytes = "a stream made by hand, with a run aaaa\x03 and more";
    cases.emplace_back("plain", plain);
    fixture::HandMadeBlock six = plain;
    six.tables = 6;
    cases.emplace_back("six tables", six);
    fixture::HandMadeBlock selectors = plain;
    selectors.extraSelectors = 18010;
    cases.emplace_back("18011 selectors", selectors);
    fixture::HandMadeBlock deep;
    deep.bytes = "abcdefghijklmnopqrs";  // 19 values: 21 symbols, lengths 1 to 20
    for (std::uint8_t length = 1; length <= 20; ++length) deep.lengths.push_back(length);
    deep.lengths.push_back(20);
    cases.emplace_back("codes of 1 to 20 bits", deep);
    // A table that no selector names, whatever its lengths: lbzip2 writes one of all 20-bit codes.
    fixture::HandMadeBlock unused = plain;
    const std::size_t alphabet = 18 + 2;  // the byte values of `plain`, and two
    unused.unusedLengths.assign(alphabet, 20);
    cases.emplace_back("an unused table of 20-bit codes", unused);
    fixture::HandMadeBlock oversubscribed = plain;
    oversubscribed.unusedLengths.assign(alphabet, 1);
    cases.emplace_back("an unused table of 1-bit codes", oversubscribed);
    fixture::HandMadeBlock incomplete;
    incomplete.bytes = "abc";  // 5 symbols
    incomplete.lengths = {3, 3, 3, 3, 3};
    cases.emplace_back("an incomplete code in use, only its codes met", incomplete);
    fixture::HandMadeBlock deepIncomplete = deep;
    deepIncomplete.lengths.back() = 19;  // codes of 19 bits end where the last 20-bit one was
    deepIncomplete.lengths[0] = 2;
    cases.emplace_back("an incomplete code of 2 to 20 bits in use", deepIncomplete);
    // Blocks that repeat exactly: T of several cycles.
    for (const char* repeated : {"aaa", "abcabcabcabc", "xyzzyxyzzy"}) {
        fixture::HandMadeBlock block;
        block.bytes = repeated;
        cases.emplace_back(repeated, block);
    }
    for (const auto& [name, block] : cases) {
        SCOPED_TRACE(name);
        const fixture::BlockLayout stream = fixture::HandMadeStream({block});
        EXPECT_TRUE(fixture::Decompress(stream.file).sound);
        EXPECT_TRUE(CheckAgainstLibbzip2(stream.file));
        EXPECT_TRUE(Decode(stream.file).bytes == stream.content);
    }
}

TEST(HandMadeStreams, OddOnesAreRefused) {
    std::vector<std::pair<const char*, fixture::HandMadeBlock>> cases;
    fixture::HandMadeBlock randomised;
    randomised.bytes = "a randomised block";
    randomised.randomised = true;
    cases.emplace_back("randomised", randomised);
    fixture::HandMadeBlock noCount;
    noCount.bytes = "ends with a run of four xxxx";
    cases.emplace_back("four equal bytes and no count at the end", noCount);
    fixture::HandMadeBlock stray;
    stray.bytes = "abc";  // 5 symbols
    stray.lengths = {3, 3, 3, 3, 3};
    stray.strayBits = true;
    cases.emplace_back("an incomplete code, bits that begin none of its codes", stray);
    fixture::HandMadeBlock oversubscribed;
    oversubscribed.bytes = "abc";
    oversubscribed.lengths = {1, 2, 2, 3, 3};
    cases.emplace_back("an oversubscribed code in use", oversubscribed);
    for (const auto& [name, block] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CheckAgainstLibbzip2(fixture::HandMadeStream({block}).file));
    }
}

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
