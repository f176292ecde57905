#include "fastpath/fast_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

#include "fastpath/budget.h"
#include "fastpath/fast_join.h"
#include "fastpath/schedule.h"
#include "fastpath/trace.h"
#include "image/sinks.h"

namespace {

// About how many units of work the present segments make, from the sizes of their files as
// opened: a header and a scan each, a block for every 100 kB or so of compressed bytes, and a fill
// for each missing band.
int UnitsFor(const SegmentSet& segments, const OpenedSegments& opened) {
    std::uint64_t units = 0;
    for (int p = 0; p < BandCount(segments); ++p) {
        struct stat status {};
        const auto index = static_cast<std::size_t>(p);
        std::FILE* const file = opened.files[index].get();
        if (!segments.present[index]) {
            units += 1;
        } else if (file != nullptr && fstat(fileno(file), &status) == 0) {
            units += 2 + static_cast<std::uint64_t>(status.st_size) / 100000;
        }
    }
    return units > 1000 ? 1000 : static_cast<int>(units);
}

// Whether every band of the join is in the output whole.
bool AllJoined(const FastJoin& join) REQUIRES(join.mutex, joinSegments) {
    if (Stopped(join) || !join.assembled || join.fillsLeft != 0) return false;
    for (int p = 0; p < kSegmentCount; ++p) {
        const SegmentWork& segment = join.work[static_cast<std::size_t>(p)];
        if (!join.segments->present[static_cast<std::size_t>(p)]) continue;
        if (segment.state != SegmentState::kChained &&
            segment.state != SegmentState::kJoinedWhole) {
            return false;
        }
    }
    return true;
}

}  // namespace

FastPathEnd RunFastPath(const SegmentSet& segments, OpenedSegments& opened, std::FILE* output,
                        int threads, CombinedHeader& header, FastPathReport* report) {
    FastPathReport unreported;
    if (report == nullptr) report = &unreported;
    *report = FastPathReport{};
    // Whatever it does, the files are closed on return.
    OpenedSegments files = std::move(opened);
    const MemoryPlan plan = PlanMemory(threads, kPlannedLevel, UnitsFor(segments, files));
    // Under a limit on memory, the fast path runs only with room for all it needs, so that it
    // never leaves the passes less room than they would have had without it: where it has not
    // that room, it touches nothing.
    if (!RoomForJoin(plan.threads, BandCount(segments))) {
        report->departure = Departure::kNoRoom;
        return FastPathEnd::kHandedBack;
    }
    const std::unique_ptr<FastJoin> join(new (std::nothrow) FastJoin);
    if (join == nullptr) {
        report->departure = Departure::kNoMemory;
        return FastPathEnd::kHandedBack;
    }
    join->segments = &segments;
    join->files = std::move(files.files);
    join->output = fileno(output);
    join->header = &header;
    join->threads = plan.threads;
    join->heldBudget = plan.held;
    join->heldRoom = plan.held;
    RunUnits(*join, plan.threads);
    // The threads have ended: what they shared is this thread's alone, as the lock held from here
    // on tells the compiler's check.
    const JoinLock ended(*join);
    if (!Stopped(*join) && !AllJoined(*join)) join->departure = Departure::kUnfinished;
    // The header last: until it is written, the output does not look joined, so that a run
    // killed on the way never leaves a file that could be taken for a whole join.
    if (join->departure == Departure::kNone &&
        !WriteAt(join->output, join->combined.bytes.data, join->combined.bytes.size, 0)) {
        join->departure = Departure::kWriteFailed;
    }
    const bool joined = join->departure == Departure::kNone;
    WriteTrace(*join, plan.threads, joined);
    report->departure = join->departure;
    report->threads = join->threadsRan;
    report->units = join->unitsRun;
    report->heldBudget = plan.held;
    report->mostHeld = join->mostHeld;
    report->blocksDecoded = join->blocksDecoded;
    report->blocksHeld = join->blocksHeld;
    report->magicsPassedOver = join->magicsPassedOver;
    for (int p = 0; p < kSegmentCount; ++p) {
        const SegmentWork& segment = join->work[static_cast<std::size_t>(p)];
        if (ByBlocks(segment.state)) continue;
        ++report->segmentsByLibbzip2;
        report->toLibbzip2[static_cast<std::size_t>(p)] = segment.toLibbzip2;
    }
    if (joined) return FastPathEnd::kJoined;
    return ftruncate(join->output, 0) == 0 ? FastPathEnd::kHandedBack : FastPathEnd::kCutFailed;
}
