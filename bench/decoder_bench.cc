// Benchmark of our bzip2 decoder against libbzip2 on the same compressed bytes in memory: each
// file named on the command line is read once, then decoded by both in alternating runs on this
// one thread, and the CPU time of each run measured. Prints the medians, MB/s of decompressed
// bytes, their ratio, and where our decoder's time goes. Exits 1 when the two decoders disagree on
// any byte or on whether a file is sound (checked first, unless --no-check).
//
// Where the time goes is measured from outside the decoder: in a run of its own, the stages that
// NextBlock and Take call (bzip2/block.h, inverse_bwt.h, output.h) are driven here over the same
// streams, each stage timed. Last, the scan for block magics (bzip2/markers.h) over the compressed
// bytes: MB/s of compressed bytes, and the magics it found against the blocks decoded.
//
//   velmarod_decoder_bench [--runs N] [--no-check] [--raw] [--only ours|libbzip2] FILE...
//
// --raw prints one line per run instead: decompressed bytes, then the CPU seconds of libbzip2, of
// ours, of our stages (symbols, inverse BWT, output), and of the magic scan, and the compressed
// bytes. --only runs one decoder (for counting its instructions under callgrind).
#include <bzlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bzip2/bit_input.h"
#include "bzip2/block.h"
#include "bzip2/decoder.h"
#include "bzip2/framing.h"
#include "bzip2/inverse_bwt.h"
#include "bzip2/markers.h"
#include "bzip2/output.h"

namespace {

constexpr std::size_t kOutputBytes = 1 << 20;

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Decodes every stream of `file` with libbzip2's low-level interface into `out` (reused), handing
// each piece to `sink`. False when libbzip2 reports damage or a cut.
template <typename Sink>
bool DecodeLibbzip2(const std::string& file, std::vector<char>& out, Sink sink) {
    std::size_t at = 0;
    while (at < file.size()) {
        bz_stream stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
        stream.next_in = const_cast<char*>(file.data() + at);
        stream.avail_in = static_cast<unsigned>(file.size() - at);
        int status = BZ_OK;
        while (status == BZ_OK) {
            stream.next_out = out.data();
            stream.avail_out = static_cast<unsigned>(out.size());
            status = BZ2_bzDecompress(&stream);
            sink(out.data(), out.size() - stream.avail_out);
            if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out > 0)
                status = BZ_UNEXPECTED_EOF;
        }
        at = file.size() - stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        if (status != BZ_STREAM_END) return false;
    }
    return true;
}

template <typename Sink>
bool DecodeOurs(bzip2::Decoder& decoder, const std::string& file, std::vector<char>& out, Sink sink,
                std::size_t piece = kOutputBytes) {
    bzip2::Source source;
    source.data = reinterpret_cast<const std::uint8_t*>(file.data());
    source.size = file.size();
    bzip2::Start(decoder, source);
    for (;;) {
        const bzip2::Status status = bzip2::NextBlock(decoder);
        if (status == bzip2::Status::kEndOfInput) return true;
        if (status == bzip2::Status::kStreamEnd) continue;
        if (status != bzip2::Status::kBlock) return false;
        bzip2::Status taking = bzip2::Status::kBlock;
        while (taking == bzip2::Status::kBlock) {
            std::size_t taken = 0;
            taking =
                bzip2::Take(decoder, reinterpret_cast<std::uint8_t*>(out.data()), piece, taken);
            sink(out.data(), taken);
        }
        if (taking != bzip2::Status::kBlockEnd) return false;
    }
}

// The stages of our decoder, driven here as NextBlock and Take drive them, for timing.
struct StageMemory {
    bzip2::BitInput input;
    bzip2::BlockTables tables;
    bzip2::BwtMemory bwt;
    bzip2::Block block;
};

struct StageTimes {
    double symbols = 0;  // block headers, tables, Huffman and MTF decoding
    double bwt = 0;      // building and walking the BWT vector
    double output = 0;   // the final run-length stage, the CRC and the copy out
};

// Decodes every stream of `file` stage by stage, adding each stage's CPU time to `times`. Checks
// only what the stages check (the CRCs are the decoder's: the first run checks those). False when
// a stage fails.
bool TimeStages(const std::string& file, StageMemory& m, std::vector<char>& out,
                StageTimes& times) {
    bzip2::Source source;
    source.data = reinterpret_cast<const std::uint8_t*>(file.data());
    source.size = file.size();
    bzip2::BitInput& in = m.input;
    if (!bzip2::StartInput(in, source, 0, 0)) return false;
    for (;;) {
        if (!bzip2::Ensure(in, 4)) return false;
        if (in.ended && bzip2::BitPosition(in) == (in.windowStart + in.filled) * 8) return true;
        std::uint32_t header = 0;
        if (!bzip2::GetBits(in, bzip2::kStreamHeaderBits, header)) return false;
        const int level = bzip2::StreamHeaderLevel(header);
        if (level == 0) return false;
        const std::size_t capacity = static_cast<std::size_t>(level) * bzip2::kBlockSizeUnit;
        if (!bzip2::ReserveBwt(m.bwt, capacity)) return false;
        for (;;) {
            constexpr unsigned kHalf = bzip2::kMagicBits / 2;
            const std::uint64_t magicBit = bzip2::BitPosition(in);
            std::uint32_t high = 0;
            std::uint32_t low = 0;
            if (!bzip2::GetBits(in, kHalf, high) || !bzip2::GetBits(in, kHalf, low)) return false;
            if ((std::uint64_t{high} << kHalf | low) == bzip2::kEndMagic) {
                std::uint32_t ignored = 0;
                const unsigned padding = bzip2::StreamEndPaddingBits(magicBit);
                if (!bzip2::GetBits(in, bzip2::kCrcBits, ignored) ||
                    (padding > 0 && !bzip2::GetBits(in, padding, ignored))) {
                    return false;
                }
                break;
            }
            const double start = ThreadSeconds();
            if (!bzip2::ReadBlock(in, m.tables, bzip2::BlockBytes(m.bwt), capacity, m.block))
                return false;
            const double read = ThreadSeconds();
            if (!bzip2::InverseBwt(m.bwt, m.block)) return false;
            const double walked = ThreadSeconds();
            bzip2::Output output = bzip2::StartOutput(m.bwt);
            while (!bzip2::OutputDone(output)) {
                bzip2::TakeOutput(output, m.bwt, reinterpret_cast<std::uint8_t*>(out.data()),
                                  kOutputBytes);
            }
            const double done = ThreadSeconds();
            times.symbols += read - start;
            times.bwt += walked - read;
            times.output += done - walked;
        }
    }
}

// Scans `file` for magics as a reader of chunks of 1 MB would (each with 6 bytes of the next);
// returns the block magics found.
std::size_t ScanMarkers(const std::string& file, std::vector<bzip2::Marker>& markers) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    constexpr std::size_t kChunk = 1 << 20;
    std::size_t blocks = 0;
    for (std::size_t at = 0; at < file.size(); at += kChunk) {
        const std::size_t scan = std::min(kChunk, file.size() - at);
        const std::size_t size = std::min(scan + 6, file.size() - at);
        const std::size_t found =
            bzip2::FindMarkers(bytes + at, size, scan, at * 8, markers.data(), markers.size());
        for (std::size_t i = 0; i < std::min(found, markers.size()); ++i)
            blocks += markers[i].end ? 0u : 1u;
    }
    return blocks;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    bool check = true;
    bool raw = false;
    std::string only;
    std::vector<std::string> files;
    std::size_t compressed = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        if (std::strcmp(argv[i], "--no-check") == 0) {
            check = false;
            continue;
        }
        if (std::strcmp(argv[i], "--raw") == 0) {
            raw = true;
            continue;
        }
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
            continue;
        }
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        compressed += files.back().size();
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: velmarod_decoder_bench [--runs N] FILE...\n");
        return 2;
    }

    // Both decoders must agree on every byte first.
    std::vector<char> out(kOutputBytes);
    bzip2::Decoder decoder;
    std::size_t decompressed = 0;
    for (const std::string& file : files) {
        if (!only.empty()) break;  // one decoder's instructions alone
        if (!check) {
            DecodeOurs(decoder, file, out, [&](const char*, std::size_t n) { decompressed += n; });
            continue;
        }
        std::string expected;
        std::string ours;
        const bool expectedSound =
            DecodeLibbzip2(file, out, [&](const char* p, std::size_t n) { expected.append(p, n); });
        const bool oursSound = DecodeOurs(decoder, file, out,
                                          [&](const char* p, std::size_t n) { ours.append(p, n); });
        if (!expectedSound || !oursSound || expected != ours) {
            std::fprintf(stderr, "decoders disagree (libbzip2 %s, ours %s, %zu and %zu bytes)\n",
                         expectedSound ? "sound" : "fails", oursSound ? "sound" : "refuses",
                         expected.size(), ours.size());
            return 1;
        }
        decompressed += expected.size();
    }

    std::vector<double> libbzip2Times;
    std::vector<double> ourTimes;
    std::vector<double> symbolTimes;
    std::vector<double> bwtTimes;
    std::vector<double> outputTimes;
    std::vector<double> scanTimes;
    auto stageMemory = std::make_unique<StageMemory>();
    std::vector<bzip2::Marker> markers(1 << 16);
    std::size_t blockMagics = 0;
    auto ignore = [](const char*, std::size_t) {};
    for (int run = 0; run < runs; ++run) {
        double start = ThreadSeconds();
        if (only != "ours") {
            for (const std::string& file : files) DecodeLibbzip2(file, out, ignore);
        }
        libbzip2Times.push_back(ThreadSeconds() - start);
        if (only == "libbzip2") continue;

        start = ThreadSeconds();
        for (const std::string& file : files) DecodeOurs(decoder, file, out, ignore);
        ourTimes.push_back(ThreadSeconds() - start);
        if (!only.empty()) continue;

        StageTimes stages;
        for (const std::string& file : files) TimeStages(file, *stageMemory, out, stages);
        symbolTimes.push_back(stages.symbols);
        bwtTimes.push_back(stages.bwt);
        outputTimes.push_back(stages.output);

        start = ThreadSeconds();
        blockMagics = 0;
        for (const std::string& file : files) blockMagics += ScanMarkers(file, markers);
        scanTimes.push_back(ThreadSeconds() - start);
        if (raw) {
            std::printf("%zu %.6f %.6f %.6f %.6f %.6f %.6f %zu\n", decompressed,
                        libbzip2Times.back(), ourTimes.back(), symbolTimes.back(), bwtTimes.back(),
                        outputTimes.back(), scanTimes.back(), compressed);
        }
    }
    if (raw || !only.empty()) return 0;
    const double theirs = Median(libbzip2Times);
    const double ours = Median(ourTimes);
    const double mb = static_cast<double>(decompressed) / 1e6;
    const double scan = Median(scanTimes);
    std::printf(
        "%zu files, %zu bytes compressed, %zu bytes decompressed; CPU time of one thread, "
        "median of %d alternating runs\n",
        files.size(), compressed, decompressed, runs);
    std::printf("  libbzip2      %8.3f s  %7.1f MB/s\n", theirs, mb / theirs);
    std::printf("  ours          %8.3f s  %7.1f MB/s   speed ratio ours / libbzip2: %.3f\n", ours,
                mb / ours, theirs / ours);
    std::printf(
        "  ours by stage: tables, Huffman and MTF %.3f s, inverse BWT %.3f s, "
        "final run-length stage, CRC and output %.3f s\n",
        Median(symbolTimes), Median(bwtTimes), Median(outputTimes));
    std::printf("  magic scan: %.4f s, %.0f MB/s of compressed bytes, %zu block magics\n", scan,
                static_cast<double>(compressed) / 1e6 / scan, blockMagics);
    std::printf("  memory of one decoder: %zu bytes\n", bzip2::MemoryBytes(decoder));
    return 0;
}
