// What one sample image is: its kind, size, scan time, seed, the segments left out, the bzip2
// streams per segment file, and the names of its segment files.
//
// A sample image is a full disk of size x size pixels cut into ten bands of size / 10 lines, one
// segment file per band, named like operational files: IMG_FD01IR1_202612150000_001.bz2 ... _010.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velmarod_tools {

inline constexpr int kSegmentCount = 10;
inline constexpr int kInfraredSize = 2750;
inline constexpr int kVisibleSize = 11000;
inline constexpr int kMaxSize = kVisibleSize;  // the largest operational image

enum class SampleKind { kInfrared, kVisible };

struct SampleOptions {
    SampleKind kind = SampleKind::kInfrared;
    std::string outputDir;
    std::string timeStamp = "202612150000";  // YYYYMMDDhhmm, start of the scan
    std::array<bool, kSegmentCount> skip{};  // skip[p]: segment p + 1 is left out
    int streams = 1;                         // bzip2 streams per segment file
    std::uint64_t seed = 1;                  // drives clouds, land and sensor noise
    int size = 0;                            // columns = lines; 0 means the kind's own size
};

// Columns = lines of the image: `size` when set, else 2750 (infrared) or 11000 (visible).
int ImageSize(const SampleOptions& options);

// Lines of each band of an image of `size` lines.
inline int BandLines(int size) { return size / kSegmentCount; }

// Bytes of image data in one segment: its lines of 16-bit pixels.
std::uint64_t BandImageBytes(const SampleOptions& options);

// The channel part of the file names: "IR1" or "VIS".
const char* ChannelName(SampleKind kind);

// The common prefix of the segment file names, e.g. "IMG_FD01IR1_202612150000_".
std::string SegmentPrefix(const SampleOptions& options);

// The file name (no directory) of segment `segment` (1..10), e.g. "..._001.bz2".
std::string SegmentFileName(const SampleOptions& options, int segment);

}  // namespace velmarod_tools
