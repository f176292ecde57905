#include "fastpath/band_stage.h"

#include <memory>
#include <new>

#include "bzip2/decoder.h"
#include "image/image_data.h"
#include "image/sinks.h"
#include "parallel/threads.h"

namespace {

// Each thread's decoder and the room for one line, on the heap: off its stack, which may be small.
struct BandThread {
    bzip2::Decoder decoder;
    WorkBuffer line;
};

// Writes the band of the present segment at `position` into `sink`. True when it was written whole.
bool WriteSegmentBand(FastSegment& segment, std::uint64_t headerLength, const Band& band,
                      BandSink& sink, BandThread& own) {
    LendDecoder(segment.reader, own.decoder);
    ReadSoFar read;
    read.records = &segment.records;
    read.rest = &segment.rest;
    return CopyImageData(segment.reader, segment.reader.file != nullptr, read, headerLength, band,
                         sink, own.line.data(), CopyContext{}) == CopyEnd::kCopied &&
           sink.written == sink.room;
}

}  // namespace

bool WriteBands(const SegmentSet& segments, FastSegments& fast, const SegmentFacts& facts,
                int descriptor, off_t imageStart, int threads) {
    const Band band = BandOf(facts);
    const int bands = BandCount(segments);
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    auto work = [&](int) {
        const std::unique_ptr<BandThread> own(new (std::nothrow) BandThread);
        if (own == nullptr) {
            stop = true;
            return;
        }
        while (!stop) {
            const int p = next++;
            if (p >= bands) return;
            const auto index = static_cast<std::size_t>(p);
            BandSink sink;
            sink.descriptor = descriptor;
            sink.offset = imageStart + static_cast<off_t>(p) * band.bandBytes;
            sink.room = band.bandBytes;
            sink.stop = &stop;
            bool written = false;
            if (segments.present[index]) {
                written =
                    WriteSegmentBand(fast[index], facts.headerLength[index], band, sink, *own);
                ReleaseFast(fast[index]);
            } else {
                written = WriteFillBand(band, sink, own->line.data());
            }
            if (!written) stop = true;
        }
    };
    RunOnThreads(threads < bands ? threads : bands, work, stop);
    return !stop;
}
