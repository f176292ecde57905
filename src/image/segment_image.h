// Reading the image data of one present segment, for the image pass and for its threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hrit/header_pass.h"
#include "hrit/record.h"
#include "segments/kept_segments.h"

// The geometry shared by every band.
struct Band {
    int lines = 0;                  // NL, signed
    int lineBytes = 0;              // NC x 2
    std::int64_t segmentBytes = 0;  // NC x NL x 2, signed
};

// The band geometry of `facts`: NC and NL taken as signed 16-bit numbers.
Band BandOf(const SegmentFacts& facts);

// Bytes that the header pass or its threads already read, delivered before the stream's own:
// the image data of a segment whose total header length is shorter than its header records, and
// the image bytes read ahead; then the status of the stream after them.
struct Pending {
    const unsigned char* bytes = nullptr;
    std::size_t count = 0;
    int status = BZ_OK;  // BZ_OK: the stream goes on behind them; BZ_STREAM_END: it ended there
};

// How the image data of a segment is reached from where the header pass left it.
enum class ImageStart {
    kInStream,  // its kept stream goes on: skip `skip` bytes, then read
    kPending,   // its kept stream goes on, after the `pending` bytes that were read before
    kReopen,    // the segment must be opened again and `skip` bytes skipped from its start: it
                // was released, or what was read of it cannot stand in for the stream
};

// Decides how the image data of `segment`, whose total header length is `headerLength`, is
// reached, and fills in `skip` or `pending` accordingly. With pending bytes, the stream's status
// becomes what it was before they were read: BZ_OK.
ImageStart FindImageStart(KeptSegment& segment, std::uint64_t headerLength, std::uint64_t& skip,
                          Pending& pending);

// Reads and drops the next `length` decompressed bytes, in pieces that fit the buffer. The first
// status other than BZ_OK ends the skip and stays the segment's status; skipping 0 bytes sets
// BZ_OK.
void Skip(SegmentStream& segment, std::uint64_t length, WorkBuffer& work);

// Reads one piece of n bytes into `out`, as one read of the stream would deliver it: the pending
// bytes first, then the stream's (or, where it ended, the end). Returns the count delivered and
// leaves the status in `segment`; on a failed read nothing counts as delivered, the pending bytes
// included.
int ReadPiece(SegmentStream& segment, Pending& pending, unsigned char* out, int n);
