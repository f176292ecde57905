#include "image/image_pass.h"

#include "image/image_data.h"

namespace {

Outcome CopySegment(const SegmentSet& segments, const SegmentFacts& facts, const Band& band,
                    int position, ImageSink& sink, KeptSegments& kept, WorkBuffer& work,
                    CarryOver& carry) {
    const auto index = static_cast<std::size_t>(position);
    CopyContext context;
    context.kept = &kept;
    switch (CopyImageData(kept[index], position, segments.names[index], facts.headerLength[index],
                          band, sink, work.data(), carry, context)) {
        case CopyEnd::kCopied:
            return Continue();
        case CopyEnd::kOpenFailed:
            return Failure(ExitStatus::kSegmentOpen);
        case CopyEnd::kReadFailed:
            return Failure(ExitStatus::kSegmentRead, kReadImageError, position);
        case CopyEnd::kWriteFailed:
        case CopyEnd::kMoreStreams:  // only on the fast path
            break;
    }
    return Failure(ExitStatus::kOutputWrite, kWriteImageError, position);
}

}  // namespace

Outcome RunImagePass(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                     KeptSegments& kept, WorkBuffer& work, CarryOver& carry) {
    const Band band = BandOf(facts);
    ImageSink sink;
    sink.file = output;
    Outcome outcome = Continue();
    for (int p = 0; p < BandCount(segments) && Succeeded(outcome); ++p) {
        const auto index = static_cast<std::size_t>(p);
        if (segments.present[index]) {
            outcome = CopySegment(segments, facts, band, p, sink, kept, work, carry);
            ReleaseKept(kept[index]);
        } else if (!WriteFillBand(band, sink, work.data())) {
            outcome = Failure(ExitStatus::kOutputWrite, kWriteImageError, p);
        }
    }
    ReleaseAllKept(kept);
    return outcome;
}
