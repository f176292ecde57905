// Our decoder against libbzip2 on whole streams: libbzip2's own at every block size, and those of
// the other compressors that real files come from, decoded by both and compared whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bzip2/decoder.h"
#include "bzip2/decoder_testing.h"
#include "fixture.h"

namespace {

using namespace decoder_testing;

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

}  // namespace
