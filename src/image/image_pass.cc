#include "image/image_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The geometry shared by every band.
struct Band {
    int lines = 0;                  // NL, signed
    int lineBytes = 0;              // NC x 2
    std::int64_t segmentBytes = 0;  // NC x NL x 2, signed
};

// Image bytes that the header pass already read, delivered before the stream's own: the image
// data of a segment whose total header length is shorter than its header records.
struct Pending {
    const unsigned char* bytes = nullptr;
    std::size_t count = 0;
};

Outcome WriteFillLines(const Band& band, int position, std::FILE* output, WorkBuffer& work) {
    // Filled anew each time: a present segment leaves image bytes in the buffer.
    std::memset(work.data(), 0xFF, static_cast<std::size_t>(band.lineBytes));
    for (int line = 0; line < band.lines; ++line) {
        if (!WriteItem(output, work.data(), static_cast<std::size_t>(band.lineBytes))) {
            return Failure(ExitStatus::kOutputWrite, kWriteImageError, position);
        }
    }
    return Continue();
}

// Reads and drops the next `length` decompressed bytes, in pieces that fit the buffer. The first
// status other than BZ_OK ends the skip and stays the segment's status.
void Skip(SegmentStream& segment, std::uint64_t length, WorkBuffer& work) {
    do {
        const auto piece = std::min<std::uint64_t>(length, kWorkBufferSize);
        ReadBytes(segment, work.data(), static_cast<int>(piece));
        length -= piece;
    } while (length > 0 && segment.status == BZ_OK);
}

// Reads one piece of n bytes into `out`, as one read of the stream would deliver it: the pending
// bytes first, then the stream's. Returns the count delivered and leaves the status in `segment`;
// on a failed read nothing counts as delivered, the pending bytes included.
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

// Brings the segment at `position` to the start of its image data: goes on with its kept stream,
// skipping what remains of its header, or opens it again when it was released (releasing every
// other kept stream first) and skips its whole header. Image bytes that the header pass read are
// left in `pending`. False when the segment cannot be opened.
bool ReachImageData(const SegmentSet& segments, const SegmentFacts& facts, int position,
                    KeptSegments& kept, WorkBuffer& work, Pending& pending) {
    const auto index = static_cast<std::size_t>(position);
    KeptSegment& segment = kept[index];
    const std::uint64_t headerLength = facts.headerLength[index];
    if (IsOpen(segment.stream)) {
        if (headerLength >= segment.headerRead) {
            if (headerLength > segment.headerRead) {
                Skip(segment.stream, headerLength - segment.headerRead, work);
            }
            return true;
        }
        if (segment.headerRead <= kKeptHeaderSize) {
            pending.bytes = segment.headerBytes.data() + headerLength;
            pending.count = static_cast<std::size_t>(segment.headerRead - headerLength);
            return true;
        }
    }
    ReleaseKept(kept);
    if (!OpenSegment(segment.stream, segments.names[index])) return false;
    Skip(segment.stream, headerLength, work);
    return true;
}

// Copies the image data of the present segment at `position`: every decompressed byte behind its
// header, stream after stream, as long as image bytes are still expected or compressed bytes were
// carried over from the stream before.
Outcome CopySegment(const SegmentSet& segments, const SegmentFacts& facts, const Band& band,
                    int position, std::FILE* output, KeptSegments& kept, WorkBuffer& work) {
    Pending pending;
    if (!ReachImageData(segments, facts, position, kept, work, pending)) {
        return Failure(ExitStatus::kSegmentOpen);
    }
    SegmentStream& segment = kept[static_cast<std::size_t>(position)].stream;
    std::int64_t remaining = band.segmentBytes;
    for (;;) {
        while (segment.status == BZ_OK) {
            const int n = ReadPiece(segment, pending, work.data(), band.lineBytes);
            const bool delivered = segment.status == BZ_OK || segment.status == BZ_STREAM_END;
            if (delivered && n > 0 &&
                !WriteItem(output, work.data(), static_cast<std::size_t>(n))) {
                return Failure(ExitStatus::kOutputWrite, kWriteImageError, position);
            }
            remaining -= n;
        }
        if (segment.status != BZ_STREAM_END) {
            return Failure(ExitStatus::kSegmentRead, kReadImageError, position);
        }
        // The stream has ended: the next one in the same file follows, or the segment is done.
        // Opening it needs memory that the kept streams of later segments may hold.
        switch (HandOverStream(segment)) {
            case HandOver::kOpened:
                break;
            case HandOver::kReadFailed:
                return Failure(ExitStatus::kSegmentRead, kReadImageError, position);
            case HandOver::kOpenFailed:
                if (!ReleaseKept(kept, position) || !OpenNextStream(segment)) {
                    return Failure(ExitStatus::kSegmentOpen);
                }
                break;
        }
        if (remaining <= 0 && segment.carry.count == 0) return Continue();
        // Decoding the next stream needs a decompressor's block memory of its own.
        ReleaseKept(kept, position);
    }
}

}  // namespace

Outcome RunImagePass(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                     KeptSegments& kept, WorkBuffer& work) {
    const int columns = static_cast<std::int16_t>(facts.columns);
    Band band;
    band.lines = static_cast<std::int16_t>(facts.lines);
    band.lineBytes = columns * 2;
    band.segmentBytes = columns * band.lines * 2;  // within 32 bits for any 16-bit NC and NL
    Outcome outcome = Continue();
    for (int p = 0; p <= segments.last && Succeeded(outcome); ++p) {
        const auto index = static_cast<std::size_t>(p);
        if (segments.present[index]) {
            outcome = CopySegment(segments, facts, band, p, output, kept, work);
            CloseSegment(kept[index].stream);
        } else {
            outcome = WriteFillLines(band, p, output, work);
        }
    }
    ReleaseKept(kept);
    return outcome;
}
