#include "image/image_pass.h"

#include <cstring>

#include "image/bands_on_threads.h"
#include "image/segment_image.h"

namespace {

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

// Brings the segment at `position` to the start of its image data: goes on with its kept stream,
// or opens it again when it was released (releasing every other kept stream first, as the
// one-at-a-time design had them free) and skips its whole header. Image bytes that the header
// pass read are left in `pending`. False when the segment cannot be opened.
bool ReachImageData(const SegmentSet& segments, const SegmentFacts& facts, int position,
                    KeptSegments& kept, WorkBuffer& work, Pending& pending) {
    const auto index = static_cast<std::size_t>(position);
    SegmentStream& segment = kept[index].stream;
    std::uint64_t skip = 0;
    switch (FindImageStart(kept[index], facts.headerLength[index], skip, pending)) {
        case ImageStart::kPending:
            return true;
        case ImageStart::kInStream:
            break;
        case ImageStart::kReopen:
            ReleaseKept(kept);
            if (!OpenSegment(segment, segments.names[index])) return false;
            break;
    }
    Skip(segment, skip, work);
    return true;
}

// Copies the image data of the present segment at `position`: every decompressed byte behind its
// header, stream after stream, as long as image bytes are still expected or compressed bytes were
// carried over from the stream before.
Outcome CopySegment(const SegmentSet& segments, const SegmentFacts& facts, const Band& band,
                    int position, std::FILE* output, KeptSegments& kept, WorkBuffer& work,
                    CarryOver& carry) {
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
        switch (HandOverStream(segment, carry)) {
            case HandOver::kOpened:
                break;
            case HandOver::kReadFailed:
                return Failure(ExitStatus::kSegmentRead, kReadImageError, position);
            case HandOver::kOpenFailed:
                if (!ReleaseKept(kept, position) || !OpenNextStream(segment, carry)) {
                    return Failure(ExitStatus::kSegmentOpen);
                }
                break;
        }
        if (remaining <= 0 && carry.count == 0) return Continue();
        // Decoding the next stream needs a decompressor's block memory of its own.
        ReleaseKept(kept, position);
    }
}

}  // namespace

Outcome RunImagePass(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                     KeptSegments& kept, WorkBuffer& work, CarryOver& carry, int threads) {
    const Band band = BandOf(facts);
    Outcome outcome = Continue();
    if (threads <= 1 || !WriteBandsOnThreads(segments, facts, output, kept, threads)) {
        for (int p = 0; p <= segments.last && Succeeded(outcome); ++p) {
            const auto index = static_cast<std::size_t>(p);
            if (segments.present[index]) {
                outcome = CopySegment(segments, facts, band, p, output, kept, work, carry);
                Release(kept[index]);
            } else {
                outcome = WriteFillLines(band, p, output, work);
            }
        }
    }
    ReleaseKept(kept);
    return outcome;
}
