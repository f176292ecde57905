// One segment file read as a sequence of decompressed bytes, across its bzip2 streams: the one unit
// through which every part of a join reads a segment. Behind it, one of two decoders: libbzip2's
// stdio read interface, the reference; or our own decoder (bzip2/decoder.h), which the fast path
// uses for the normal case.
//
// A segment file holds one or more bzip2 streams one after another. Reads hand out the
// decompressed bytes in exact-size pieces with libbzip2's status codes: BZ_OK and BZ_STREAM_END
// are ordinary, every negative status is a failure (never told apart). At the end of a stream the
// caller decides whether to go on: HandOverStream opens the next stream on the same file with the
// compressed bytes that the ended one had read beyond its end.
//
// With our decoder the statuses mean the same, with these differences: the end of a stream is
// always reported by the read that delivers its last byte; the next stream starts at the byte
// after the end of the one before, and the count of bytes carried over (see CarryOver) is 1 when
// the file goes on behind a stream's end, 0 when it ends exactly there; and whatever the decoder
// refuses (bzip2/decoder.h) is a failure, BZ_DATA_ERROR. The decoder is lent to the segment by
// the thread that reads it, and can be taken back between two blocks: the segment then keeps only
// its file and the place where the decoder goes on (or the start of a block read in part, which
// the next decoder decodes once more).
#pragma once

#include <bzlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bzip2/decoder.h"
#include "io/file.h"
#include "io/held_bytes.h"

// Compressed bytes that a stream's handle read from the file beyond the end of its stream, handed
// to the handle of the next stream.
struct CarryOver {
    std::array<unsigned char, BZ_MAX_UNUSED> bytes{};
    int count = 0;
};

// Where our decoder stands in a segment.
enum class OwnAt {
    kBetweenBlocks,  // the next block or the stream's end comes next
    kInBlock,        // bytes of a block are out, and more of it may come
    kStreamEnd,      // a stream has ended; nothing more until HandOverStream
    kFileEnd,        // the file ended behind a stream's end
};

// A segment file and the decompressing handle of its current stream.
struct SegmentStream {
    File file;
    BZFILE* handle = nullptr;
    int status = BZ_OK;  // libbzip2 status of the most recent call (also with our decoder)
    // Read with our decoder instead (`own`): the decoder lent to the segment, or none while it is
    // only kept; where it stands; and, while none is lent, where the next one goes on.
    bool own = false;
    bzip2::Decoder* decoder = nullptr;
    bool started = false;  // the lent decoder has been set on the file
    OwnAt at = OwnAt::kBetweenBlocks;
    bzip2::Position resume;
    // The place where the current block starts, and the count of its bytes read so far. A segment
    // may be kept at the start of a block that was read in part (see TakeRestOfBlock): the next
    // decoder decodes that block once more and drops the `dropAtResume` bytes already read.
    bzip2::Position blockStart;
    std::uint64_t readInBlock = 0;
    std::uint64_t dropAtResume = 0;

    SegmentStream() = default;
    SegmentStream(const SegmentStream&) = delete;
    SegmentStream& operator=(const SegmentStream&) = delete;
    ~SegmentStream();
};

// Opens the file `name` with "rb" and a decompressing handle on it (verbosity 0, small 0) with
// nothing carried over. False when either cannot be opened; nothing is left open then.
bool OpenSegment(SegmentStream& segment, const std::string& name);

// Opens the file `name` with "rb" (the same one fopen as OpenSegment), only when it is a regular
// file, without waiting for anything on the way (a named pipe without a writer, say), for reading
// with our decoder `decoder`, from the file's start. False for anything else, or when it cannot be
// opened; nothing is left open then.
bool OpenSegmentForDecoder(SegmentStream& segment, const std::string& name,
                           bzip2::Decoder& decoder);

// Our decoder: takes the rest of the current block's bytes (those not read yet) into `rest`, which
// grows as needed up to `limit` bytes, and gives the decoder back, keeping the place where the
// next one goes on. When the rest is longer than `limit`, none of it is held: the segment is kept
// at the block's start instead, and the next decoder decodes the block once more. False when the
// block's check fails or memory cannot be had; the segment is then of no more use.
bool TakeRestOfBlock(SegmentStream& segment, HeldBytes& rest, std::size_t limit);

// Our decoder: lends `decoder` to a segment kept by TakeRestOfBlock, to go on from where it
// stopped at the next read.
void LendDecoder(SegmentStream& segment, bzip2::Decoder& decoder);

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

// Whether the segment's file and a stream on it are open (with our decoder: the file, and the
// place to go on from).
inline bool IsOpen(const SegmentStream& segment) {
    return segment.handle != nullptr || (segment.own && segment.file != nullptr);
}

// Closes the decompressing handle and the file, whichever is open. Results are not looked at.
void CloseSegment(SegmentStream& segment);
