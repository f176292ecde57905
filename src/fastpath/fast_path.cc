#include "fastpath/fast_path.h"

#include <unistd.h>

#include <cstring>

#include "fastpath/band_stage.h"
#include "fastpath/budget.h"
#include "fastpath/fast_segments.h"
#include "fastpath/header_stage.h"
#include "hrit/header_assembly.h"
#include "image/image_data.h"
#include "image/sinks.h"

namespace {

// The records that the header stage kept, handed to the header assembly segment by segment.
struct KeptRecords {
    FastSegments& fast;
    const unsigned char* at = nullptr;
    const unsigned char* end = nullptr;
};

bool StartRecords(KeptRecords& records, int position) {
    const FastSegment& segment = records.fast[static_cast<std::size_t>(position)];
    if (!segment.headerWhole || !segment.records.kept) return false;
    records.at = segment.records.bytes.data;
    records.end = records.at + segment.records.bytes.size;
    return true;
}

RecordRead NextRecord(KeptRecords& records, unsigned char* record) {
    if (records.at == records.end) return RecordRead::kTypeFailed;
    const auto length = static_cast<std::size_t>(RecordLength(records.at));
    std::memcpy(record, records.at, length);
    records.at += length;
    return RecordRead::kRead;
}

// The number of threads for `tasks` tasks: no more than there are tasks.
int ThreadsFor(int threads, int tasks) { return threads < tasks ? threads : tasks; }

// What the fast path holds for a join: its own, never seen by the passes on one thread.
struct FastPathState {
    FastSegments fast;
    WorkBuffer work;
};

// The join on threads; false at the first departure from the normal case, with whatever it held
// still held.
bool JoinOnThreads(const SegmentSet& segments, int descriptor, int threads, FastPathState& state,
                   CombinedHeader& header) {
    std::atomic<std::size_t> heldRoom{HeldBudget(ThreadsFor(threads, BandCount(segments)))};
    if (!ReadHeaders(segments, state.fast, threads, heldRoom)) return false;
    KeptRecords records{state.fast};
    MemoryHeaderSink combined;
    if (!Succeeded(AssembleHeader(segments, records, combined, state.work, header))) return false;
    // Bands without lines are left to the passes on one thread.
    if (BandOf(header.facts).bandBytes <= 0 ||
        !WriteBands(segments, state.fast, header.facts, descriptor,
                    static_cast<off_t>(header.facts.combinedHeaderLength), threads)) {
        return false;
    }
    // The header last: until it is written, the output does not look joined, so that a run
    // killed on the way never leaves a file that could be taken for a whole join.
    return WriteAt(descriptor, combined.bytes.data, combined.bytes.size, 0);
}

}  // namespace

FastPathEnd RunFastPath(const SegmentSet& segments, std::FILE* output, int threads,
                        CombinedHeader& header) {
    // Under a limit on memory, the fast path runs only with room for all it needs, so that it
    // never leaves the passes less room than they would have had without it: where it has not
    // that room, it touches nothing.
    if (!RoomForJoin(ThreadsFor(threads, BandCount(segments)), BandCount(segments))) {
        return FastPathEnd::kHandedBack;
    }
    // Static: off the stack, never short of memory.
    static FastPathState state;
    const int descriptor = fileno(output);
    const bool joined = JoinOnThreads(segments, descriptor, threads, state, header);
    for (FastSegment& segment : state.fast) ReleaseFast(segment);
    if (joined) return FastPathEnd::kJoined;
    return ftruncate(descriptor, 0) == 0 ? FastPathEnd::kHandedBack : FastPathEnd::kCutFailed;
}
