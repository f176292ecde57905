// The input format of the join fuzzer: how one fuzzer input becomes a set of segment files.
//
//   input     = flags(1) presence(2) chunk ("#SEG" chunk)*
//   flags     bit 0: the output is a link to /dev/full (a full disk)
//   presence  big-endian; bit p set: segment p + 1 exists (bits 10..15 unused; none set: segment 1)
//   chunk     one per present segment, in segment order (missing chunks: empty files)
//     kind(1) bit 7 set: raw; the rest of the chunk is the segment file, byte for byte
//             else: bits 0..1: the number of cuts (0..3); bits 2..3: what follows the last stream
//             (0 nothing, 1 four zero bytes, 2 the start of a stream "BZh9", 3 the last stream's
//             final 4 bytes cut off)
//     then, when not raw: 2 bytes (big-endian) per cut, an offset into the content (taken modulo
//     its length + 1), and the content: the decompressed segment, compressed as one bzip2 stream
//     per piece between the cuts.
//
// The structured chunks let the fuzzer work on header records and image data, which libbzip2
// would otherwise guard with its checksums; the raw chunks feed it damaged bzip2 data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzinput {

inline constexpr std::string_view kSeparator = "#SEG";
inline constexpr int kSegments = 10;

// What follows the last bzip2 stream of a structured chunk.
enum class Tail { kNone = 0, kZeros = 1, kStreamStart = 2, kCutEnd = 3 };

// One segment as the fuzzer describes it.
struct Chunk {
    bool raw = false;
    std::vector<std::size_t> cuts;  // structured only: ascending offsets into `content`
    Tail tail = Tail::kNone;
    std::string content;  // raw: the file; structured: the decompressed segment
};

struct Input {
    bool fullDisk = false;
    std::uint16_t presence = 1;  // bit p: segment p + 1 exists
    std::vector<Chunk> chunks;   // for the present segments in order
};

// Reads a fuzzer input; never fails (every byte string is some input).
Input Decode(const std::uint8_t* data, std::size_t size);

// Writes `input` in the format above (cut offsets above 65535 cannot be written).
std::string Encode(const Input& input);

// The bytes of the segment file that `chunk` describes.
std::string SegmentFile(const Chunk& chunk);

}  // namespace fuzzinput
