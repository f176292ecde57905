// What is kept of each present segment from reading its header to reading its image data: its
// stream, open right behind what was read of it, and the bytes read so far that the image data
// may still need. Both ways of running a join keep their segments so, each in its own array: the
// passes on one thread between the header pass and the image pass, the threads of the fast path
// between reading the headers and writing the bands.
//
// A kept stream can be released at any time, when its descriptor or its memory is needed; the
// segment is then opened again for its image data and its header skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "io/held_bytes.h"
#include "segments/discovery.h"
#include "segments/segment_stream.h"

// The most bytes of a header's records kept, as read, for image data that start inside them.
inline constexpr std::size_t kKeptHeaderSize = 65536;

// Whether header records of `length` bytes in all can be kept.
inline bool FitsKeptHeader(std::uint64_t length) { return length <= kKeptHeaderSize; }

struct KeptSegment {
    SegmentStream stream;  // open right behind `records` and `ahead` while the segment is kept
    // The header's records as read, before any change, from the segment's first byte on: all of
    // them while `recordsKept`, which stays set as long as they fit kKeptHeaderSize.
    HeldBytes records;
    bool recordsKept = false;
    std::uint64_t recordsLength = 0;  // decompressed bytes that the records took, kept or not
    bool headerWhole = false;         // the records end with the closing record
    // Bytes read behind the records, before the stream's own next ones (the fast path: the rest of
    // the bzip2 block that ended the header, whose decoder was then given back), and the stream's
    // status after them: BZ_OK when it goes on, BZ_STREAM_END or a failure when it does not. The
    // passes on one thread read none.
    HeldBytes ahead;
    int statusAfterAhead = BZ_OK;
};

using KeptSegments = std::array<KeptSegment, kSegmentCount>;

// Starts keeping a segment whose stream has just been opened at its first byte: nothing read yet.
void StartKeeping(KeptSegment& segment);

// Counts `record` (a whole header record of `length` bytes, as read) into the segment's records,
// and keeps its bytes while all of them fit kKeptHeaderSize. Returns `recordsKept`.
bool KeepRecord(KeptSegment& segment, const unsigned char* record, std::size_t length);

// Closes the segment's stream and gives back its bytes.
void ReleaseKept(KeptSegment& segment);

// Releases every segment but the one at position `except` (-1: every segment). True when the
// stream of one of them was open.
bool ReleaseAllKept(KeptSegments& kept, int except = -1);
