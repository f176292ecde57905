/*
 * Appends one band of bytes per segment position, in ascending order, so the order of the loop is
 * the order of the image. CopySegment handles a present position and WriteFillBand an absent one,
 * both writing through the same sink with the same band geometry and work buffer. The first
 * unsuccessful outcome stops the loop and is what the caller gets.
 */
#include "image/image_pass.h"

#include "image/image_data.h"
#include "image/sinks.h"

namespace {

Outcome CopySegment(const SegmentSet& segments, const SegmentFacts& facts, const Band& band,
                    int position, StdioSink& sink, KeptSegments& kept, WorkBuffer& work) {
    KeptSegment& segment = kept[static_cast<std::size_t>(position)];
    // A segment whose reader was released is opened again by its name.
    AllowOpeningAgain(segment.reader, segments.names[static_cast<std::size_t>(position)]);
    CopyContext context;
    context.kept = &kept;
    context.position = position;
    ReadSoFar read;
    read.records = &segment.records;
    const std::uint64_t headerLength = facts.headerLength[static_cast<std::size_t>(position)];
    // Read from the cache where the header pass found it there (and it was not released since).
    const CopyEnd end = IsOpen(segment.cached)
                            ? CopyImageData(segment.cached, true, read, headerLength, band, sink,
                                            work.data(), context)
                            : CopyImageData(segment.reader, IsOpen(segment.reader), read,
                                            headerLength, band, sink, work.data(), context);
    // A failed open carries no message, so nothing is printed for it. Read and write failures pass
    // the zero-based position, which MessageText raises by one: position 2 gives "write image(3)
    // error!".
    switch (end) {
        case CopyEnd::kCopied:
            return Continue();
        case CopyEnd::kOpenFailed:
            return Failure(ExitStatus::kSegmentOpen);
        case CopyEnd::kReadFailed:
            return Failure(ExitStatus::kSegmentRead, kReadImageError, position);
        case CopyEnd::kWriteFailed:
            break;
    }
    return Failure(ExitStatus::kOutputWrite, kWriteImageError, position);
}

}  // namespace

Outcome RunImagePass(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                     KeptSegments& kept, WorkBuffer& work) {
    const Band band = BandOf(facts);
    StdioSink sink;
    sink.file = output;
    Outcome outcome = Continue();
    for (int p = 0; p < BandCount(segments) && Succeeded(outcome); ++p) {
        const auto index = static_cast<std::size_t>(p);
        if (segments.present[index]) {
            outcome = CopySegment(segments, facts, band, p, sink, kept, work);
            ReleaseKept(kept[index]);
        } else if (!WriteFillBand(band, sink, work.data(), 1)) {
            outcome = Failure(ExitStatus::kOutputWrite, kWriteImageError, p);
        }
    }
    // After an early end the loop never reached the positions behind the failing one, so what they
    // still keep is released here.
    ReleaseAllKept(kept);
    return outcome;
}
