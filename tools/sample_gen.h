// Sample-image generator: one synthetic full-disk HRIT image written as ten bzip2-compressed
// segment files, named like operational files (IMG_FD01IR1_202612150000_001.bz2 ... _010.bz2).
//
// Each segment file decompresses to one HRIT file: header records (primary header, image
// structure, image navigation, image data function, annotation, time stamp, segment
// identification, a type-129 record, compensation, observation time and a closing quality
// record, in that order) followed by the band's lines of 16-bit big-endian pixels holding
// 10-bit counts. The pixels are an Earth disk with smooth clouds, land, sea and limb effects,
// a little sensor noise and constant space around it. Output is a pure function of the options.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmarod_tools {

inline constexpr int kSegmentCount = 10;

enum class SampleKind { kInfrared, kVisible };

struct SampleOptions {
    SampleKind kind = SampleKind::kInfrared;
    std::string outputDir;
    std::string timeStamp = "202612150000";  // YYYYMMDDhhmm, start of the scan
    std::array<bool, kSegmentCount> skip{};  // skip[p]: segment p + 1 is left out
    int streams = 1;                         // bzip2 streams per segment file
    uint64_t seed = 1;                       // drives clouds, land and sensor noise
    int size = 0;                            // columns = lines; 0 means the kind's own size
};

// The usage line printed (to standard error) on bad arguments.
inline constexpr const char* kSampleUsage =
    "usage: velmarod-sample ir|vis OUT_DIR [--time YYYYMMDDhhmm] [--skip N[,N...]] "
    "[--streams N] [--seed N]\n";

// Parses "KIND OUT_DIR [options]" (argv[0] is the program name). Besides the options of the
// usage line it takes the unlisted "--size N" (N a multiple of 10, 10..11000), which makes a
// small image for tests. Returns true and fills *options, or false with a one-line reason in
// *error (no newline).
bool ParseSampleArgs(int argc, const char* const* argv, SampleOptions* options, std::string* error);

// Image size (columns = lines) that the options give: --size, else 2750 (ir) or 11000 (vis).
int ImageSize(const SampleOptions& options);

// The common prefix of the segment file names, e.g. "IMG_FD01IR1_202612150000_".
std::string SegmentPrefix(const SampleOptions& options);

// The file name (no directory) of segment `segment` (1..10), e.g. "..._001.bz2".
std::string SegmentFileName(const SampleOptions& options, int segment);

// The decompressed header records of segment `segment` (1..10), total header length filled in.
std::vector<uint8_t> BuildSegmentHeader(const SampleOptions& options, int segment);

struct SampleSummary {
    int segmentsWritten = 0;
    uint64_t rawBytes = 0;         // decompressed bytes of all written segments
    uint64_t compressedBytes = 0;  // bytes of all written .bz2 files
};

// Creates the output directory if needed and writes every segment that is not skipped; the
// file of a skipped segment is removed if an earlier run left one there. Memory stays flat:
// each segment is generated and compressed line by line. Returns true, or false with a
// one-line reason in *error (files written so far stay).
bool WriteSampleSet(const SampleOptions& options, SampleSummary* summary, std::string* error);

}  // namespace velmarod_tools
