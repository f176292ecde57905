#include "image/image_data.h"

Band BandOf(const SegmentFacts& facts) {
    const int columns = static_cast<std::int16_t>(facts.columns);
    Band band;
    band.lines = static_cast<std::int16_t>(facts.lines);
    band.lineBytes = columns * 2;
    band.bandBytes = columns * band.lines * 2;  // within 32 bits for any 16-bit NC and NL
    return band;
}

ImageStart FindImageStart(const ReadSoFar& read, bool readerOpen, std::uint64_t headerLength,
                          std::uint64_t& skip, Pending& pending) {
    skip = headerLength;
    const HeaderRecords& records = *read.records;
    const std::size_t restSize = read.rest != nullptr ? read.rest->size : 0;
    // Where reading the rest failed, it is not known which bytes before the failure a read of
    // other pieces would have delivered: the segment is read anew.
    if (!readerOpen ||
        (read.afterRest != ReadEnd::kMore && read.afterRest != ReadEnd::kStreamEnd)) {
        return ImageStart::kReopen;
    }
    const std::uint64_t readBytes = records.length + restSize;
    if (headerLength >= readBytes && read.afterRest == ReadEnd::kMore) {
        skip = headerLength - readBytes;
        return ImageStart::kInStream;
    }
    if (headerLength < records.length && !records.kept) return ImageStart::kReopen;
    if (headerLength < records.length) {
        const auto from = static_cast<std::size_t>(headerLength);
        pending.fromRecords = {records.bytes.data + from, records.bytes.size - from};
        if (restSize > 0) pending.rest = {read.rest->data, restSize};
    } else {
        // Within the rest, or right behind it where the reader ended there.
        const auto from = static_cast<std::size_t>(
            std::min<std::uint64_t>(headerLength, readBytes) - records.length);
        if (restSize > from) pending.rest = {read.rest->data + from, restSize - from};
    }
    pending.end = read.afterRest;
    return ImageStart::kPending;
}

std::size_t TakeFromSpan(Pending::Span& span, unsigned char* out, std::size_t n) {
    const std::size_t taken = std::min(span.count, n);
    if (taken > 0) std::memcpy(out, span.bytes, taken);
    span.bytes += taken;
    span.count -= taken;
    return taken;
}
