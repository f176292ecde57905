// velmarod-sample: writes one synthetic full-disk HRIT image as ten bzip2-compressed segment
// files, for trying out and benchmarking velmarod.
//
//   velmarod-sample ir|vis OUT_DIR [--time YYYYMMDDhhmm] [--skip N[,N...]] [--streams N]
//                   [--seed N]
//
// Exit status: 0 done (one summary line on standard error), 1 a file could not be written,
// 2 bad arguments (the reason and the usage line on standard error) or more streams than a
// segment has image bytes (one line on standard error; nothing is written).
#include <cstdio>
#include <string>

#include "sample_cli.h"
#include "sample_set.h"

int main(int argc, char** argv) {
    using namespace velmarod_tools;
    SampleOptions options;
    std::string error;
    if (!ParseSampleArgs(argc, argv, options, error)) {
        std::fprintf(stderr, "velmarod-sample: %s\n%s", error.c_str(), kSampleUsage);
        return 2;
    }
    if (!CheckStreams(options, error)) {
        std::fprintf(stderr, "velmarod-sample: %s\n", error.c_str());
        return 2;
    }
    SampleSummary summary;
    if (!WriteSampleSet(options, summary, error)) {
        std::fprintf(stderr, "velmarod-sample: %s\n", error.c_str());
        return 1;
    }
    const double ratio =
        summary.compressedBytes > 0
            ? static_cast<double>(summary.rawBytes) / static_cast<double>(summary.compressedBytes)
            : 0.0;
    std::fprintf(stderr,
                 "velmarod-sample: %d segments of %s* (%dx%d) in %s, %llu -> %llu bytes (%.2f:1)\n",
                 summary.segmentsWritten, SegmentPrefix(options).c_str(), ImageSize(options),
                 ImageSize(options), options.outputDir.c_str(),
                 static_cast<unsigned long long>(summary.rawBytes),
                 static_cast<unsigned long long>(summary.compressedBytes), ratio);
    return 0;
}
