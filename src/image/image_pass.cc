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

ExitStatus WriteFillLines(const Band& band, int position, std::FILE* output, WorkBuffer& work) {
    // Filled anew each time: a present segment leaves image bytes in the buffer.
    std::memset(work.data(), 0xFF, static_cast<std::size_t>(band.lineBytes));
    for (int line = 0; line < band.lines; ++line) {
        if (!WriteItem(output, work.data(), static_cast<std::size_t>(band.lineBytes))) {
            SayForSegment(kWriteImageError, position);
            return ExitStatus::kOutputWrite;
        }
    }
    return ExitStatus::kNormal;
}

// Reads and drops the first `length` decompressed bytes, in pieces that fit the buffer. The first
// status other than BZ_OK ends the skip and stays the reader's status.
void SkipHeader(SegmentReader& reader, std::uint32_t length, WorkBuffer& work) {
    do {
        const auto piece = std::min<std::uint32_t>(length, kWorkBufferSize);
        Read(reader, work.data(), static_cast<int>(piece));
        length -= piece;
    } while (length > 0 && reader.status == BZ_OK);
}

// Copies the image data of the present segment at `position`: every decompressed byte behind its
// header, stream after stream, as long as image bytes are still expected or compressed bytes were
// carried over from the stream before.
ExitStatus CopySegment(const SegmentSet& segments, const SegmentFacts& facts, const Band& band,
                       int position, std::FILE* output, WorkBuffer& work, CarryOver& carry) {
    const auto index = static_cast<std::size_t>(position);
    SegmentReader reader;
    if (!OpenFile(reader, segments.names[index]) || !OpenStream(reader, &carry)) {
        return ExitStatus::kSegmentOpen;
    }
    SkipHeader(reader, facts.headerLength[index], work);
    std::int64_t remaining = band.segmentBytes;
    for (;;) {
        while (reader.status == BZ_OK) {
            const int n = Read(reader, work.data(), band.lineBytes);
            const bool delivered = reader.status == BZ_OK || reader.status == BZ_STREAM_END;
            if (delivered && n > 0 &&
                !WriteItem(output, work.data(), static_cast<std::size_t>(n))) {
                CloseStream(reader);
                SayForSegment(kWriteImageError, position);
                return ExitStatus::kOutputWrite;
            }
            remaining -= n;
        }
        // The stream has ended (or failed): hand over to the next one in the same file.
        if (reader.status != BZ_STREAM_END || !TakeUnused(reader, carry)) {
            CloseStream(reader);
            SayForSegment(kReadImageError, position);
            return ExitStatus::kSegmentRead;
        }
        CloseStream(reader);
        if (!OpenStream(reader, &carry)) return ExitStatus::kSegmentOpen;
        if (remaining <= 0 && carry.count == 0) return ExitStatus::kNormal;
    }
}

}  // namespace

ExitStatus RunImagePass(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                        WorkBuffer& work) {
    const int columns = static_cast<std::int16_t>(facts.columns);
    Band band;
    band.lines = static_cast<std::int16_t>(facts.lines);
    band.lineBytes = columns * 2;
    band.segmentBytes = columns * band.lines * 2;  // within 32 bits for any 16-bit NC and NL
    CarryOver carry;  // empty whenever a segment is finished, so every segment starts without one
    for (int p = 0; p <= segments.last; ++p) {
        const ExitStatus status = segments.present[static_cast<std::size_t>(p)]
                                      ? CopySegment(segments, facts, band, p, output, work, carry)
                                      : WriteFillLines(band, p, output, work);
        if (status != ExitStatus::kNormal) return status;
    }
    return ExitStatus::kNormal;
}
