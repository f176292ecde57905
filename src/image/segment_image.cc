#include "image/segment_image.h"

#include <algorithm>
#include <cstring>

Band BandOf(const SegmentFacts& facts) {
    const int columns = static_cast<std::int16_t>(facts.columns);
    Band band;
    band.lines = static_cast<std::int16_t>(facts.lines);
    band.lineBytes = columns * 2;
    band.segmentBytes = columns * band.lines * 2;  // within 32 bits for any 16-bit NC and NL
    return band;
}

ImageStart FindImageStart(KeptSegment& segment, std::uint64_t headerLength, std::uint64_t& skip,
                          Pending& pending) {
    skip = headerLength;
    // Where reading ahead failed, it is not known which bytes before the failure a read of
    // other pieces would have delivered: the segment is read anew.
    if (!IsOpen(segment.stream) || segment.aheadStatus < 0) return ImageStart::kReopen;
    const std::uint64_t read = segment.headerRead + segment.aheadCount;
    if (headerLength >= read && segment.aheadStatus == BZ_OK) {
        skip = headerLength - read;
        return ImageStart::kInStream;
    }
    if (headerLength < segment.headerRead && !segment.headerKept) return ImageStart::kReopen;
    const std::uint64_t from = headerLength < read ? headerLength : read;
    pending.bytes = segment.headerBytes.data + from;
    pending.count = static_cast<std::size_t>(read - from);
    pending.status = segment.aheadStatus;
    segment.stream.status = BZ_OK;  // as it was before the pending bytes were read
    return ImageStart::kPending;
}

void Skip(SegmentStream& segment, std::uint64_t length, WorkBuffer& work) {
    do {
        const auto piece = std::min<std::uint64_t>(length, kWorkBufferSize);
        ReadBytes(segment, work.data(), static_cast<int>(piece));
        length -= piece;
    } while (length > 0 && segment.status == BZ_OK);
}

int ReadPiece(SegmentStream& segment, Pending& pending, unsigned char* out, int n) {
    if (pending.count == 0 && pending.status == BZ_OK) return ReadBytes(segment, out, n);
    const auto taken = std::min(pending.count, static_cast<std::size_t>(n));
    if (taken > 0) std::memcpy(out, pending.bytes, taken);
    pending.bytes += taken;
    pending.count -= taken;
    if (taken == static_cast<std::size_t>(n) && n > 0) return n;  // the status stays BZ_OK
    if (pending.status != BZ_OK) {
        // The stream ended behind the pending bytes: this piece delivers them and the end, as
        // the read that reached it did.
        segment.status = pending.status;
        pending.status = BZ_OK;
        return static_cast<int>(taken);
    }
    const int rest = ReadBytes(segment, out + taken, n - static_cast<int>(taken));
    const bool delivered = segment.status == BZ_OK || segment.status == BZ_STREAM_END;
    return delivered ? static_cast<int>(taken) + rest : 0;
}
