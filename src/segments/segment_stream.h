// One segment file read as a sequence of decompressed bytes, across its bzip2 streams, through
// libbzip2's stdio read interface.
//
// A segment file holds one or more bzip2 streams one after another. Reads hand out the
// decompressed bytes in exact-size pieces with libbzip2's status codes: BZ_OK and BZ_STREAM_END
// are ordinary, every negative status is a failure (never told apart). At the end of a stream the
// caller decides whether to go on: HandOverStream opens the next stream on the same file with the
// compressed bytes that the ended one had read beyond its end.
#pragma once

#include <bzlib.h>

#include <array>
#include <cstddef>
#include <string>

#include "io/file.h"

// Compressed bytes that a stream's handle read from the file beyond the end of its stream, handed
// to the handle of the next stream.
struct CarryOver {
    std::array<unsigned char, BZ_MAX_UNUSED> bytes{};
    int count = 0;
};

// A segment file and the decompressing handle of its current stream.
struct SegmentStream {
    File file;
    BZFILE* handle = nullptr;
    int status = BZ_OK;  // libbzip2 status of the most recent call

    SegmentStream() = default;
    SegmentStream(const SegmentStream&) = delete;
    SegmentStream& operator=(const SegmentStream&) = delete;
    ~SegmentStream();
};

// Opens the file `name` with "rb" and a decompressing handle on it (verbosity 0, small 0) with
// nothing carried over. False when either cannot be opened; nothing is left open then.
bool OpenSegment(SegmentStream& segment, const std::string& name);

// Opens like OpenSegment (and with the same one fopen), but only a regular file, and without
// waiting for anything on the way (a named pipe without a writer, say): false for anything else.
// For reading ahead on threads, which leave every other kind of file to the sequential passes.
bool OpenRegularSegment(SegmentStream& segment, const std::string& name);

// Reads up to n bytes into `destination`; returns the count delivered and sets `status`:
// BZ_OK: exactly n bytes delivered; BZ_STREAM_END: the stream ended and the count (0..n) is what
// this call delivered; anything else: failure, count 0 (also for a negative n). A read of 0
// bytes delivers nothing and sets BZ_OK.
int ReadBytes(SegmentStream& segment, unsigned char* destination, int n);

enum class HandOver {
    kOpened,      // the next stream is open; `status` is BZ_OK
    kReadFailed,  // the bytes read past the end could not be taken (no stream ended)
    kOpenFailed,  // the next stream could not be opened
};

// After a read that ended with BZ_STREAM_END: takes the compressed bytes that the ended stream's
// handle read beyond its end into `carry`, closes that handle and opens the next stream on the
// same file, starting with those bytes (`carry.count` tells how many: 0..5000). On a failure no
// handle is left open; the file stays open.
HandOver HandOverStream(SegmentStream& segment, CarryOver& carry);

// Opens the next stream once more after HandOverStream failed to (kOpenFailed), with the same
// carried bytes: opening reads nothing from the file. Sets `status`; false on failure.
bool OpenNextStream(SegmentStream& segment, const CarryOver& carry);

// Whether the segment's file and a stream on it are open.
inline bool IsOpen(const SegmentStream& segment) { return segment.handle != nullptr; }

// Closes the decompressing handle and the file, whichever is open. Results are not looked at.
void CloseSegment(SegmentStream& segment);
