// Writing a sample image as its segment files: each segment's header records and its band of
// pixels, compressed into one or more bzip2 streams, in a file named like an operational one.
//
// A segment split into several streams must still join: velmarod reads a segment's header from
// its first stream and needs that stream to go on past the header, so the header lies whole in
// the first stream together with at least one image byte, and every further stream holds image
// data only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sample_options.h"

namespace velmarod_tools {

// The decompressed offsets at which the `streams` (1..imageBytes) bzip2 streams of a segment end,
// for a segment of `headerBytes` bytes of header followed by `imageBytes` bytes of image data.
// The streams are equal parts of the segment as long as the first one holds the whole header and
// at least one image byte; otherwise the image data is shared out evenly and the first stream
// carries the header in front of its share. Every stream is non-empty.
std::vector<std::uint64_t> StreamEnds(std::uint64_t headerBytes, std::uint64_t imageBytes,
                                      int streams);

// Whether the segments of `options` can be split into its number of streams: at most one stream
// per image byte of a segment. False with a one-line reason in `error` (no newline).
bool CheckStreams(const SampleOptions& options, std::string& error);

struct SampleSummary {
    int segmentsWritten = 0;
    std::uint64_t rawBytes = 0;         // decompressed bytes of all written segments
    std::uint64_t compressedBytes = 0;  // bytes of all written .bz2 files
};

// Creates the output directory if needed and writes every segment that is not skipped; the file
// of a skipped segment is removed if an earlier run left one there. Memory stays flat: each
// segment is generated and compressed line by line. The options must have passed
// ParseSampleArgs and CheckStreams. Returns true, or false with a one-line reason in `error`
// (files written so far stay, the one being written may be incomplete).
bool WriteSampleSet(const SampleOptions& options, SampleSummary& summary, std::string& error);

}  // namespace velmarod_tools
