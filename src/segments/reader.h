// Reading the decompressed bytes of one segment file through libbzip2's stdio read interface.
//
// A segment file holds one or more bzip2 streams one after another. The reader hands out the
// decompressed bytes in exact-size pieces with libbzip2's status codes: BZ_OK and BZ_STREAM_END
// are ordinary, every negative status is a failure (never told apart). At the end of a stream the
// caller may hand over to the next one: TakeUnused, CloseStream, then OpenStream with the bytes
// carried over.
#pragma once

#include <bzlib.h>

#include <array>
#include <cstddef>
#include <string>

#include "segments/file.h"

// The buffer that header records, skipped headers and image lines are read into: large enough for
// the longest record (32767 bytes) and the longest image line (32767 columns of 2 bytes).
inline constexpr std::size_t kWorkBufferSize = 65534;
using WorkBuffer = std::array<unsigned char, kWorkBufferSize>;

// Compressed bytes that a stream's handle read from the file beyond the end of its stream, handed
// to the handle of the next stream.
struct CarryOver {
    std::array<unsigned char, BZ_MAX_UNUSED> bytes{};
    int count = 0;
};

// One segment file and the decompressing handle on it. Closing the reader closes the handle
// first, then the file.
struct SegmentReader {
    File file;
    BZFILE* stream = nullptr;
    int status = BZ_OK;  // libbzip2 status of the most recent call

    SegmentReader() = default;
    SegmentReader(const SegmentReader&) = delete;
    SegmentReader& operator=(const SegmentReader&) = delete;
    ~SegmentReader();
};

// Opens the segment file with "rb". False when it cannot be opened.
bool OpenFile(SegmentReader& reader, const std::string& name);

// Opens a decompressing handle on the reader's file (verbosity 0, small 0), starting with the
// carried-over bytes when `carry` is given. Sets `status`; false on failure, with no handle.
bool OpenStream(SegmentReader& reader, CarryOver* carry);

// Reads up to n bytes into `destination`; returns the count delivered and sets `status`:
// BZ_OK: exactly n bytes delivered; BZ_STREAM_END: the stream ended and the count (0..n) is what
// this call delivered; anything else: failure, count 0 (also for a negative n). A read of 0
// bytes delivers nothing and sets BZ_OK.
int Read(SegmentReader& reader, unsigned char* destination, int n);

// After a read that ended with BZ_STREAM_END: copies the compressed bytes that the handle holds
// beyond its stream into `carry`. Sets `status`; false on failure.
bool TakeUnused(SegmentReader& reader, CarryOver& carry);

// Closes the decompressing handle, if any; the file stays open. Its status is not looked at.
void CloseStream(SegmentReader& reader);
