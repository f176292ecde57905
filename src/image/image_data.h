// The image data of the segments: the band geometry, where a segment's image data start from
// where its header was read, the one loop that copies them across the segment's bzip2 streams, and
// the fill band of a missing segment. Both ways of running a join copy and fill through these,
// each with its own sink: the image pass on one thread writes through stdio, the fast path's
// threads write each band at its place.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "hrit/header_rules.h"
#include "hrit/record.h"
#include "segments/kept_segments.h"

// The geometry shared by every band.
struct Band {
    int lines = 0;               // NL, signed
    int lineBytes = 0;           // NC x 2
    std::int64_t bandBytes = 0;  // NC x NL x 2, signed: the size of one band
};

// The band geometry of `facts`: NC and NL taken as signed 16-bit numbers.
Band BandOf(const SegmentFacts& facts);

// Where the image bytes of a copy go.
struct ImageSink {
    // The image pass on one thread: each piece written through stdio at the current position.
    std::FILE* file = nullptr;
    // The fast path's threads (when `file` is none): each piece written with positional writes at
    // `offset` and on, to the descriptor `descriptor`, at most `room` bytes in all (the band); a
    // piece beyond them, or a piece while `stop` is set, is not written.
    int descriptor = -1;
    off_t offset = 0;
    std::int64_t room = 0;
    const std::atomic<bool>* stop = nullptr;
    std::int64_t written = 0;  // bytes written so far
};

// Writes the n bytes at `bytes` into `sink` as one piece. False when the piece was not stored
// whole (a failed or short write, which includes every stdio write of 0 bytes), or not written as
// said above.
bool WritePiece(ImageSink& sink, const unsigned char* bytes, std::size_t n);

// Writes the fill band of a missing segment: NL lines of NC x 2 bytes 0xFF, one piece a line
// (nothing when NL is 0 or less), built in `line` (at least kWorkBufferSize bytes). False when a
// piece was not written.
bool WriteFillBand(const Band& band, ImageSink& sink, unsigned char* line);

// Bytes that were read before the stream's own next ones, delivered first: image data inside the
// header records (a total header length shorter than the records), then image bytes read ahead;
// then the status of the stream after them.
struct Pending {
    struct Span {
        const unsigned char* bytes = nullptr;
        std::size_t count = 0;
    };
    Span fromRecords;    // the records' bytes from the total header length on
    Span ahead;          // the image bytes read ahead behind the records, from where the data start
    int status = BZ_OK;  // BZ_OK: the stream goes on behind them; else it ended or failed there
};

// How the image data of a kept segment are reached from where its header was read.
enum class ImageStart {
    kInStream,  // its stream goes on: skip `skip` bytes, then read
    kPending,   // the `pending` bytes come first, then its stream
    kReopen,    // the segment must be opened again and `skip` bytes skipped from its start: it
                // was released, or what was read of it cannot stand in for the stream
};

// Decides how the image data of `segment`, whose total header length is `headerLength`, are
// reached, and fills in `skip` or `pending` for it (`pending` then points into the segment's
// records and bytes read ahead). Changes nothing of the segment.
ImageStart FindImageStart(const KeptSegment& segment, std::uint64_t headerLength,
                          std::uint64_t& skip, Pending& pending);

// Reads and drops the next `length` decompressed bytes, in pieces of at most kWorkBufferSize
// bytes, into `work`. The first status other than BZ_OK ends the skip and stays the segment's
// status; skipping 0 bytes sets BZ_OK.
void SkipBytes(SegmentStream& segment, std::uint64_t length, unsigned char* work);

// Reads one piece of n bytes into `out`, as one read of the stream would deliver it: the pending
// bytes first, then the stream's (or, where it ended behind them, the end). Returns the count
// delivered and leaves the status in `segment`; on a failed read nothing counts as delivered, the
// pending bytes included.
int ReadPiece(SegmentStream& segment, Pending& pending, unsigned char* out, int n);

// What a copy may do beyond its own segment's stream.
struct CopyContext {
    // The passes on one thread: the streams of the other segments kept in `kept`, whose
    // descriptors and memory a segment opened again, or a further stream of it, may need, are
    // released first. Null: nothing is released, and whatever fails for want of room fails.
    KeptSegments* kept = nullptr;
    // The fast path: a segment is never opened again, and no stream may follow a whole band (where
    // libbzip2 would or would not read on into it, depending on how its reads fall).
    bool fastPath = false;
};

enum class CopyEnd {
    kCopied,       // every image byte of the segment went to the sink
    kOpenFailed,   // the segment, or a further stream of it, could not be opened
    kReadFailed,   // a read failed, or the bytes read past a stream's end could not be taken
    kWriteFailed,  // a piece was not written
    kMoreStreams,  // the fast path: a further stream follows a whole band
};

// Copies the image data of the present segment at `position` (named `name`, total header length
// `headerLength`) from where its header was read in `segment` to `sink`: every decompressed byte
// behind its header, stream after stream, in pieces of one image line (a shorter piece where a
// stream ends), as long as image bytes of the band are still expected or compressed bytes were
// carried over from the stream before (`carry`). The first status other than BZ_OK and
// BZ_STREAM_END ends it. `line` holds each piece (kWorkBufferSize bytes). The bytes read ahead
// are given back once copied; the segment's stream is left open or closed; the caller releases
// it.
CopyEnd CopyImageData(KeptSegment& segment, int position, const std::string& name,
                      std::uint64_t headerLength, const Band& band, ImageSink& sink,
                      unsigned char* line, CarryOver& carry, const CopyContext& context);
