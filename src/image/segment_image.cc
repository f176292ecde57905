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

ImageStart FindImageStart(const KeptSegment& segment, std::uint64_t headerLength,
                          std::uint64_t& skip, Pending& pending) {
    skip = headerLength;
    if (!IsOpen(segment.stream)) return ImageStart::kReopen;
    if (headerLength >= segment.headerRead) {
        skip = headerLength - segment.headerRead;
        return ImageStart::kInStream;
    }
    if (!segment.headerKept) return ImageStart::kReopen;
    pending.bytes = segment.headerBytes.data + headerLength;
    pending.count = static_cast<std::size_t>(segment.headerRead - headerLength);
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
    if (pending.count == 0) return ReadBytes(segment, out, n);
    const auto taken = std::min(pending.count, static_cast<std::size_t>(n));
    std::memcpy(out, pending.bytes, taken);
    pending.bytes += taken;
    pending.count -= taken;
    if (taken == static_cast<std::size_t>(n)) return n;  // the status stays BZ_OK
    const int rest = ReadBytes(segment, out + taken, n - static_cast<int>(taken));
    const bool delivered = segment.status == BZ_OK || segment.status == BZ_STREAM_END;
    return delivered ? static_cast<int>(taken) + rest : 0;
}
