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

// Reads and drops the first `length` decompressed bytes, in pieces that fit the buffer. The first
// status other than BZ_OK ends the skip and stays the segment's status.
void SkipHeader(SegmentStream& segment, std::uint32_t length, WorkBuffer& work) {
    do {
        const auto piece = std::min<std::uint32_t>(length, kWorkBufferSize);
        ReadBytes(segment, work.data(), static_cast<int>(piece));
        length -= piece;
    } while (length > 0 && segment.status == BZ_OK);
}

// Copies the image data of the present segment at `position`: every decompressed byte behind its
// header, stream after stream, as long as image bytes are still expected or compressed bytes were
// carried over from the stream before.
Outcome CopySegment(const SegmentSet& segments, const SegmentFacts& facts, const Band& band,
                    int position, std::FILE* output, SegmentStream& segment, WorkBuffer& work) {
    const auto index = static_cast<std::size_t>(position);
    if (!OpenSegment(segment, segments.names[index])) return Failure(ExitStatus::kSegmentOpen);
    SkipHeader(segment, facts.headerLength[index], work);
    std::int64_t remaining = band.segmentBytes;
    for (;;) {
        while (segment.status == BZ_OK) {
            const int n = ReadBytes(segment, work.data(), band.lineBytes);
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
        switch (HandOverStream(segment)) {
            case HandOver::kOpened:
                break;
            case HandOver::kReadFailed:
                return Failure(ExitStatus::kSegmentRead, kReadImageError, position);
            case HandOver::kOpenFailed:
                return Failure(ExitStatus::kSegmentOpen);
        }
        if (remaining <= 0 && segment.carry.count == 0) return Continue();
    }
}

}  // namespace

Outcome RunImagePass(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                     SegmentStreams& streams, WorkBuffer& work) {
    const int columns = static_cast<std::int16_t>(facts.columns);
    Band band;
    band.lines = static_cast<std::int16_t>(facts.lines);
    band.lineBytes = columns * 2;
    band.segmentBytes = columns * band.lines * 2;  // within 32 bits for any 16-bit NC and NL
    for (int p = 0; p <= segments.last; ++p) {
        const auto index = static_cast<std::size_t>(p);
        Outcome outcome;
        if (segments.present[index]) {
            outcome = CopySegment(segments, facts, band, p, output, streams[index], work);
            CloseSegment(streams[index]);
        } else {
            outcome = WriteFillLines(band, p, output, work);
        }
        if (!Succeeded(outcome)) return outcome;
    }
    return Continue();
}
