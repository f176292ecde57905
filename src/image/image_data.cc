#include "image/image_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Writes all n bytes at `offset`. False when the file takes fewer (a full disk, say).
bool WriteAt(int descriptor, const unsigned char* bytes, std::size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t written = pwrite(descriptor, bytes, n, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        n -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

// Brings `segment` to the start of its image data: the pending bytes that were read before, or
// its stream with the rest of its header skipped, opening it again where it must be. False when
// it cannot be opened.
bool ReachImageData(KeptSegment& segment, int position, const std::string& name,
                    std::uint64_t headerLength, unsigned char* work, const CopyContext& context,
                    Pending& pending) {
    std::uint64_t skip = 0;
    switch (FindImageStart(segment, headerLength, skip, pending)) {
        case ImageStart::kPending:
            segment.stream.status = BZ_OK;  // the stream's own status comes after the bytes
            return true;
        case ImageStart::kInStream:
            break;
        case ImageStart::kReopen:
            // Opened anew from its start; the other kept streams first give up what it may need,
            // as reading one segment at a time would have had it.
            ReleaseKept(segment);
            if (context.kept != nullptr) ReleaseAllKept(*context.kept, position);
            if (context.fastPath || !OpenSegment(segment.stream, name)) return false;
            break;
    }
    SkipBytes(segment.stream, skip, work);
    return true;
}

}  // namespace

Band BandOf(const SegmentFacts& facts) {
    const int columns = static_cast<std::int16_t>(facts.columns);
    Band band;
    band.lines = static_cast<std::int16_t>(facts.lines);
    band.lineBytes = columns * 2;
    band.bandBytes = columns * band.lines * 2;  // within 32 bits for any 16-bit NC and NL
    return band;
}

bool WritePiece(ImageSink& sink, const unsigned char* bytes, std::size_t n) {
    if (sink.file != nullptr) {
        if (!WriteItem(sink.file, bytes, n)) return false;
    } else {
        const auto size = static_cast<std::int64_t>(n);
        if ((sink.stop != nullptr && *sink.stop) || size > sink.room - sink.written ||
            !WriteAt(sink.descriptor, bytes, n, sink.offset + sink.written)) {
            return false;
        }
    }
    sink.written += static_cast<std::int64_t>(n);
    return true;
}

bool WriteFillBand(const Band& band, ImageSink& sink, unsigned char* line) {
    const auto lineBytes = static_cast<std::size_t>(band.lineBytes);
    std::memset(line, 0xFF, lineBytes);
    for (int l = 0; l < band.lines; ++l) {
        if (!WritePiece(sink, line, lineBytes)) return false;
    }
    return true;
}

ImageStart FindImageStart(const KeptSegment& segment, std::uint64_t headerLength,
                          std::uint64_t& skip, Pending& pending) {
    skip = headerLength;
    // Where reading ahead failed, it is not known which bytes before the failure a read of
    // other pieces would have delivered: the segment is read anew.
    if (!IsOpen(segment.stream) || segment.statusAfterAhead < 0) return ImageStart::kReopen;
    const std::uint64_t read = segment.recordsLength + segment.ahead.size;
    if (headerLength >= read && segment.statusAfterAhead == BZ_OK) {
        skip = headerLength - read;
        return ImageStart::kInStream;
    }
    if (headerLength < segment.recordsLength && !segment.recordsKept) return ImageStart::kReopen;
    if (headerLength < segment.recordsLength) {
        const auto from = static_cast<std::size_t>(headerLength);
        pending.fromRecords = {segment.records.data + from, segment.records.size - from};
        pending.ahead = {segment.ahead.data, segment.ahead.size};
    } else {
        // Within the bytes read ahead, or right behind them where the stream ended or failed.
        const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(headerLength, read) -
                                                   segment.recordsLength);
        pending.ahead = {segment.ahead.data + from, segment.ahead.size - from};
    }
    pending.status = segment.statusAfterAhead;
    return ImageStart::kPending;
}

void SkipBytes(SegmentStream& segment, std::uint64_t length, unsigned char* work) {
    do {
        const auto piece = std::min<std::uint64_t>(length, kWorkBufferSize);
        ReadBytes(segment, work, static_cast<int>(piece));
        length -= piece;
    } while (length > 0 && segment.status == BZ_OK);
}

namespace {

// Copies up to n bytes of `span` to `out` and takes them from it; returns how many.
std::size_t Take(Pending::Span& span, unsigned char* out, std::size_t n) {
    const std::size_t taken = std::min(span.count, n);
    if (taken > 0) std::memcpy(out, span.bytes, taken);
    span.bytes += taken;
    span.count -= taken;
    return taken;
}

}  // namespace

int ReadPiece(SegmentStream& segment, Pending& pending, unsigned char* out, int n) {
    if (pending.fromRecords.count == 0 && pending.ahead.count == 0 && pending.status == BZ_OK) {
        return ReadBytes(segment, out, n);
    }
    const auto wanted = static_cast<std::size_t>(n);
    std::size_t taken = Take(pending.fromRecords, out, wanted);
    taken += Take(pending.ahead, out + taken, wanted - taken);
    if (taken == wanted && n > 0) return n;  // the status stays BZ_OK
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

CopyEnd CopyImageData(KeptSegment& segment, int position, const std::string& name,
                      std::uint64_t headerLength, const Band& band, ImageSink& sink,
                      unsigned char* line, CarryOver& carry, const CopyContext& context) {
    Pending pending;
    if (!ReachImageData(segment, position, name, headerLength, line, context, pending)) {
        return CopyEnd::kOpenFailed;
    }
    SegmentStream& stream = segment.stream;
    std::int64_t remaining = band.bandBytes;
    for (;;) {
        while (stream.status == BZ_OK) {
            const int n = ReadPiece(stream, pending, line, band.lineBytes);
            const bool delivered = stream.status == BZ_OK || stream.status == BZ_STREAM_END;
            if (delivered && n > 0 && !WritePiece(sink, line, static_cast<std::size_t>(n))) {
                return CopyEnd::kWriteFailed;
            }
            remaining -= n;
            if (segment.ahead.data != nullptr && pending.ahead.count == 0) {
                pending.ahead = {};
                FreeHeld(segment.ahead);  // copied: its memory is better used elsewhere
            }
        }
        if (stream.status != BZ_STREAM_END) return CopyEnd::kReadFailed;
        // The stream has ended: the next one in the same file follows, or the segment is done.
        switch (HandOverStream(stream, carry)) {
            case HandOver::kOpened:
                break;
            case HandOver::kReadFailed:
                return CopyEnd::kReadFailed;
            case HandOver::kOpenFailed:
                // Opening it needs memory that the kept streams of other segments may hold.
                if (context.kept == nullptr || !ReleaseAllKept(*context.kept, position) ||
                    !OpenNextStream(stream, carry)) {
                    return CopyEnd::kOpenFailed;
                }
                break;
        }
        // A further stream is read while image bytes of the band are still expected, or when
        // the ended one's decompressor had taken compressed bytes beyond its end.
        if (remaining <= 0 && carry.count == 0) return CopyEnd::kCopied;
        if (remaining <= 0 && context.fastPath) return CopyEnd::kMoreStreams;
        // Decoding it needs a decompressor's block memory of its own.
        if (context.kept != nullptr) ReleaseAllKept(*context.kept, position);
    }
}
