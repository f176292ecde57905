#include "fastpath/header_stage.h"

#include <memory>
#include <new>

#include "bzip2/decoder.h"
#include "fastpath/budget.h"
#include "hrit/record.h"
#include "hrit/record_reading.h"
#include "parallel/threads.h"

namespace {

// Reads the header of the segment `name` into `segment` with `decoder`, record by record, up to its
// closing record, then the rest of the block that holds it. True when all of it went so.
bool ReadHeader(const std::string& name, FastSegment& segment, bzip2::Decoder& decoder,
                unsigned char* record, const std::atomic<bool>& stop,
                std::atomic<std::size_t>& heldRoom) {
    if (!OpenDecoderReader(segment.reader, name, decoder)) return false;
    StartKeeping(segment.records);
    while (!stop) {
        if (ReadRecord(segment.reader, record) != RecordRead::kRead ||
            !KeepRecord(segment.records, record, static_cast<std::size_t>(RecordLength(record)))) {
            return false;
        }
        if (ClosesHeader(record)) {
            segment.headerWhole = true;
            const std::size_t limit = TakeFromBudget(heldRoom, kRestOfBlockMost);
            const bool taken = TakeRestOfBlock(segment.reader, segment.rest, limit);
            heldRoom += limit - segment.rest.size;
            return taken;
        }
    }
    return false;
}

// Each thread's decoder and the room for one record, on the heap: off its stack, which may be
// small.
struct HeaderThread {
    bzip2::Decoder decoder;
    WorkBuffer record;
};

}  // namespace

bool ReadHeaders(const SegmentSet& segments, FastSegments& fast, int threads,
                 std::atomic<std::size_t>& heldRoom) {
    int present = 0;
    for (const bool is : segments.present) present += is ? 1 : 0;
    std::atomic<int> next{segments.first};
    std::atomic<bool> stop{false};
    auto work = [&](int) {
        const std::unique_ptr<HeaderThread> own(new (std::nothrow) HeaderThread);
        if (own == nullptr) {
            stop = true;
            return;
        }
        while (!stop) {
            const int p = next++;
            if (p >= kSegmentCount) return;
            const auto index = static_cast<std::size_t>(p);
            if (!segments.present[index]) continue;
            if (!ReadHeader(segments.names[index], fast[index], own->decoder, own->record.data(),
                            stop, heldRoom)) {
                stop = true;
                return;
            }
        }
    };
    RunOnThreads(threads < present ? threads : present, work, stop);
    return !stop;
}
