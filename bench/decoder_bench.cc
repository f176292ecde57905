// Benchmark of our bzip2 decoder against libbzip2 on the same compressed bytes in memory: each
// file named on the command line is read once, then decoded by both in alternating runs on this
// one thread, and the CPU time of each run measured. Prints the medians, MB/s of decompressed
// bytes, their ratio, and where our decoder's time goes. Exits 1 when the two decoders disagree on
// any byte or on whether a file is sound (checked first, unless --no-check).
//
//   velmarod_decoder_bench [--runs N] [--no-check] [--raw] [--only ours|libbzip2] FILE...
//
// --raw prints one line per run instead: decompressed bytes, then the CPU seconds of libbzip2, of
// ours, and of our stages (symbols, inverse BWT, output). --only runs one decoder (for counting
// its instructions under callgrind).
#include <bzlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bzip2/decoder.h"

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
    bzip2::StageTimes stages;
    decoder.times = &stages;
    auto ignore = [](const char*, std::size_t) {};
    for (int run = 0; run < runs; ++run) {
        double start = ThreadSeconds();
        if (only != "ours") {
            for (const std::string& file : files) DecodeLibbzip2(file, out, ignore);
        }
        libbzip2Times.push_back(ThreadSeconds() - start);
        if (only == "libbzip2") continue;

        stages = bzip2::StageTimes{};
        start = ThreadSeconds();
        for (const std::string& file : files) DecodeOurs(decoder, file, out, ignore);
        const double total = ThreadSeconds() - start;
        ourTimes.push_back(total);
        symbolTimes.push_back(static_cast<double>(stages.symbols) * 1e-9);
        bwtTimes.push_back(static_cast<double>(stages.bwt) * 1e-9);
        outputTimes.push_back(total - symbolTimes.back() - bwtTimes.back());
        if (raw) {
            std::printf("%zu %.6f %.6f %.6f %.6f %.6f\n", decompressed, libbzip2Times.back(), total,
                        symbolTimes.back(), bwtTimes.back(), outputTimes.back());
        }
    }
    if (raw || !only.empty()) return 0;
    const double theirs = Median(libbzip2Times);
    const double ours = Median(ourTimes);
    const double mb = static_cast<double>(decompressed) / 1e6;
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
    std::printf("  memory of one decoder: %zu bytes\n", bzip2::MemoryBytes(decoder));
    return 0;
}
