// The image data of the segments: their band geometry, their copy and the fill of a missing one.
//
// Here are the band geometry, where a segment's image data start from where its header was read,
// the one loop that copies them with libbzip2's reader across the segment's bzip2 streams into a
// sink (sinks.h), and the fill band of a missing segment. The image pass copies and fills every
// band through these; the fast path copies through them a segment that it joins whole with
// libbzip2, and writes its fill bands and the bytes of the blocks that our decoder takes itself
// (fastpath/band_stage.h, fastpath/blocks.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hrit/header_rules.h"
#include "hrit/record.h"
#include "io/held_bytes.h"
#include "segments/header_records.h"
#include "segments/kept_segments.h"
#include "segments/libbzip2_reader.h"
#include "segments/reading.h"

// The geometry shared by every band.
struct Band {
    int lines = 0;               // NL, signed
    int lineBytes = 0;           // NC x 2
    std::int64_t bandBytes = 0;  // NC x NL x 2, signed: the size of one band
};

// The band geometry of `facts`: NC and NL taken as signed 16-bit numbers.
Band BandOf(const SegmentFacts& facts);

// The byte that fills the band of a missing segment.
inline constexpr unsigned char kFillByte = 0xFF;

// The fill band of a missing segment, the one place that says what it is: NL lines of NC x 2
// bytes kFillByte (nothing when NL is 0 or less). Writes it to `sink` in pieces of
// `linesPerPiece` whole lines (at least 1; the last piece holds the lines left), built in
// `buffer`, which holds at least linesPerPiece x NC x 2 bytes. The image pass writes one line a
// piece; the fast path as many lines as its buffer holds. False when a piece was not written.
template <typename Sink>
bool WriteFillBand(const Band& band, Sink& sink, unsigned char* buffer, int linesPerPiece) {
    if (band.lines <= 0) return true;
    const auto lineBytes = static_cast<std::size_t>(band.lineBytes);
    std::memset(buffer, kFillByte, lineBytes * static_cast<std::size_t>(linesPerPiece));
    for (int l = 0; l < band.lines; l += linesPerPiece) {
        const int lines = std::min(linesPerPiece, band.lines - l);
        if (!WritePiece(sink, buffer, lineBytes * static_cast<std::size_t>(lines))) return false;
    }
    return true;
}

// Bytes that were read before the reader's own next ones, delivered first: image data inside the
// header records (a total header length shorter than the records), then image bytes read behind
// the records; then how the reader stood after them.
struct Pending {
    struct Span {
        const unsigned char* bytes = nullptr;
        std::size_t count = 0;
    };
    Span fromRecords;              // the records' bytes from the total header length on
    Span rest;                     // the bytes read behind the records, from where the data start
    ReadEnd end = ReadEnd::kMore;  // kMore: the reader goes on behind them; else it ended there
};

// What was read of a present segment before its image data are looked for: its header records,
// and the bytes read behind them that the reader's own next ones follow (none for the passes on
// one thread), with how the reader stood after those.
struct ReadSoFar {
    HeaderRecords* records = nullptr;
    HeldBytes* rest = nullptr;  // none, or given back once copied
    ReadEnd afterRest = ReadEnd::kMore;
};

// How the image data of a segment are reached from where its header was read.
enum class ImageStart {
    kInStream,  // its reader goes on: skip `skip` bytes, then read
    kPending,   // the `pending` bytes come first, then its reader
    kReopen,    // the segment must be opened again and `skip` bytes skipped from its start: its
                // reader was closed, or what was read of it cannot stand in for the stream
};

// Decides how the image data of a segment whose total header length is `headerLength` are reached
// from what was read of it, `read`, its reader being open or not; fills in `skip` or `pending`
// (which then points into the records and the rest). Changes nothing.
ImageStart FindImageStart(const ReadSoFar& read, bool readerOpen, std::uint64_t headerLength,
                          std::uint64_t& skip, Pending& pending);

// Reads and drops the next `length` decompressed bytes, in pieces of at most kWorkBufferSize
// bytes, into `work`. The first end other than kMore ends the skip and is returned; skipping 0
// bytes gives kMore.
template <SegmentReader Reader>
ReadEnd SkipBytes(Reader& reader, std::uint64_t length, unsigned char* work) {
    ReadEnd end = ReadEnd::kMore;
    do {
        const auto piece = std::min<std::uint64_t>(length, kWorkBufferSize);
        end = ReadBytes(reader, work, static_cast<int>(piece)).end;
        length -= piece;
    } while (length > 0 && end == ReadEnd::kMore);
    return end;
}

// Copies up to n bytes of `span` to `out` and takes them from it; returns how many.
std::size_t TakeFromSpan(Pending::Span& span, unsigned char* out, std::size_t n);

// Reads one piece of n bytes into `out`, as one read of the reader would deliver it: the pending
// bytes first, then the reader's (or, where it ended behind them, that end). On a failed read
// nothing counts as delivered, the pending bytes included.
template <SegmentReader Reader>
ReadResult ReadPiece(Reader& reader, Pending& pending, unsigned char* out, int n) {
    if (pending.fromRecords.count == 0 && pending.rest.count == 0 &&
        pending.end == ReadEnd::kMore) {
        return ReadBytes(reader, out, n);
    }
    const auto wanted = static_cast<std::size_t>(n);
    std::size_t taken = TakeFromSpan(pending.fromRecords, out, wanted);
    taken += TakeFromSpan(pending.rest, out + taken, wanted - taken);
    if (taken == wanted && n > 0) return {n, ReadEnd::kMore};
    if (pending.end != ReadEnd::kMore) {
        // The reader ended behind the pending bytes: this piece delivers them and the end, as the
        // read that reached it did.
        const ReadEnd end = pending.end;
        pending.end = ReadEnd::kMore;
        if (end != ReadEnd::kStreamEnd) return {0, end};
        return {static_cast<int>(taken), end};
    }
    const ReadResult rest = ReadBytes(reader, out + taken, n - static_cast<int>(taken));
    if (rest.end != ReadEnd::kMore && rest.end != ReadEnd::kStreamEnd) return rest;
    return {static_cast<int>(taken) + rest.count, rest.end};
}

// What a copy may do beyond its own segment's reader.
struct CopyContext {
    // The passes on one thread: the readers of the other segments kept in `kept`, whose
    // descriptors and memory a segment opened again, or a further stream of it, may need, are
    // released first. Null: nothing is released, and whatever fails for want of room fails.
    KeptSegments* kept = nullptr;
    // The segment's own position, which is never released that way.
    int position = -1;
};

enum class CopyEnd {
    kCopied,       // every image byte of the segment went to the sink
    kOpenFailed,   // the segment, or a further stream of it, could not be opened
    kReadFailed,   // a read failed, or the bytes read past a stream's end could not be taken
    kWriteFailed,  // a piece was not written
};

// Copies the image data of a present segment, whose total header length is `headerLength`, from
// where its header was read (`read`, with `reader` open behind it, or closed) to `sink`: every
// decompressed byte behind its header, stream after stream, in pieces of one image line (a shorter
// piece where a stream ends), as long as image bytes of the band are still expected or the reader
// had seen more input behind the stream before. `reader` is a Libbzip2Reader or a CacheReader.
// The first read that fails ends it. `line` holds each piece (kWorkBufferSize bytes). The rest
// read behind the records is given back once copied; the reader is left open or closed; the caller
// closes it.
template <typename Reader, typename Sink>
CopyEnd CopyImageData(Reader& reader, bool readerOpen, const ReadSoFar& read,
                      std::uint64_t headerLength, const Band& band, Sink& sink, unsigned char* line,
                      const CopyContext& context) {
    Pending pending;
    std::uint64_t skip = 0;
    ReadEnd end = ReadEnd::kMore;
    switch (FindImageStart(read, readerOpen, headerLength, skip, pending)) {
        case ImageStart::kPending:
            break;
        case ImageStart::kReopen:
            // Opened anew from its start; the other kept readers first give up what it may need,
            // as reading one segment at a time would have had them.
            ForgetRecords(*read.records);
            if (context.kept != nullptr) ReleaseAllKept(*context.kept, context.position);
            if (!OpenAgain(reader)) return CopyEnd::kOpenFailed;
            [[fallthrough]];
        case ImageStart::kInStream:
            end = SkipBytes(reader, skip, line);
            break;
    }
    std::int64_t remaining = band.bandBytes;
    for (;;) {
        while (end == ReadEnd::kMore) {
            const ReadResult piece = ReadPiece(reader, pending, line, band.lineBytes);
            end = piece.end;
            const bool delivered = end == ReadEnd::kMore || end == ReadEnd::kStreamEnd;
            if (delivered && piece.count > 0 &&
                !WritePiece(sink, line, static_cast<std::size_t>(piece.count))) {
                return CopyEnd::kWriteFailed;
            }
            remaining -= piece.count;
            if (read.rest != nullptr && read.rest->data != nullptr && pending.rest.count == 0) {
                pending.rest = {};
                FreeHeld(*read.rest);  // copied: its memory is better used elsewhere
            }
        }
        if (end != ReadEnd::kStreamEnd) return CopyEnd::kReadFailed;
        // The stream has ended: the next one in the same file follows, or the segment is done.
        switch (GoOnToNextStream(reader)) {
            case NextStream::kOpened:
                break;
            case NextStream::kReadFailed:
                return CopyEnd::kReadFailed;
            case NextStream::kOpenFailed:
                // Opening it needs memory that the kept readers of other segments may hold.
                if (context.kept != nullptr && ReleaseAllKept(*context.kept, context.position) &&
                    RetryNextStream(reader)) {
                    break;
                }
                return CopyEnd::kOpenFailed;
        }
        // A further stream is read while image bytes of the band are still expected, or when
        // the reader had seen input beyond the ended stream.
        if (remaining <= 0 && !MoreInputSeen(reader)) return CopyEnd::kCopied;
        // Decoding it needs a decompressor's block memory of its own.
        if (context.kept != nullptr) ReleaseAllKept(*context.kept, context.position);
        end = ReadEnd::kMore;
    }
}
