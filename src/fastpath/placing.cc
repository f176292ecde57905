/*
 * Turns offsets within a band or a segment's decompressed bytes into file positions and writes
 * there. PlaceSegmentBytes cuts off the header and WritePiece keeps a running offset; both end in
 * PlaceInBand, whose bounds check keeps bytes out of the neighbouring band.
 */
#include "fastpath/placing.h"

#include <sys/types.h>

#include "image/sinks.h"

Departure PlaceInBand(FastJoin& join, int position, std::uint64_t offset,
                      const unsigned char* bytes, std::size_t n) {
    const auto bandBytes = static_cast<std::uint64_t>(join.band.bandBytes);
    if (n == 0) return Departure::kNone;
    // The offset is tested first so that the unsigned subtraction cannot wrap. With a 16-byte
    // band, 12 bytes fit at offset 4 but not at 5, where 11 are left.
    if (offset > bandBytes || n > bandBytes - offset) return Departure::kBeyondBand;
    const off_t place = join.imageStart + static_cast<off_t>(position) * join.band.bandBytes +
                        static_cast<off_t>(offset);
    return WriteAt(join.output, bytes, n, place) ? Departure::kNone : Departure::kWriteFailed;
}

Departure PlaceSegmentBytes(FastJoin& join, int position, std::uint64_t at,
                            const unsigned char* bytes, std::size_t n) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    if (segment.storing) cache::WriteEntryBytes(segment.entry, at, bytes, n);
    const std::uint64_t start = join.header->facts.headerLength[static_cast<std::size_t>(position)];
    if (n == 0 || at + n <= start) return Departure::kNone;
    // With a header of 10, 4 bytes from 8 on skip 2, and the other 2 go to band offset 0.
    const std::uint64_t skip = at < start ? start - at : 0;
    return PlaceInBand(join, position, at + skip - start, bytes + skip,
                       n - static_cast<std::size_t>(skip));
}

bool WritePiece(BandPlace& sink, const unsigned char* bytes, std::size_t n) {
    if (Stopped(*sink.join)) return false;
    if (PlaceInBand(*sink.join, sink.position, static_cast<std::uint64_t>(sink.written), bytes,
                    n) != Departure::kNone) {
        return false;
    }
    // Counted only after a successful write, so a failed piece never makes the band look whole.
    sink.written += static_cast<std::int64_t>(n);
    return true;
}

bool Whole(const BandPlace& sink) { return sink.written == sink.join->band.bandBytes; }
