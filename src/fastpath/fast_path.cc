#include "fastpath/fast_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "fastpath/budget.h"
#include "fastpath/fast_join.h"
#include "fastpath/schedule.h"
#include "fastpath/trace.h"
#include "image/sinks.h"
#include "parallel/threads.h"

namespace {

// About how many units of work the present segments make, from the sizes of their files as
// opened: a header and a scan each, a block for every 100 kB or so of compressed bytes, and a fill
// for each missing band.
int UnitsFor(const SegmentSet& segments, const OpenedSegments& opened) {
    std::uint64_t units = 0;
    for (int p = 0; p < BandCount(segments); ++p) {
        struct stat status {};
        const auto index = static_cast<std::size_t>(p);
        const int file = opened.files[index].fd;
        if (!segments.present[index]) {
            units += 1;
        } else if (file >= 0 && fstat(file, &status) == 0) {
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

// Puts in place the entries of the segments joined block by block whole (kChained), whose every
// byte went to their entry as it was placed, on up to `threads` threads. Returns how many.
int StoreEntries(FastJoin& join, int threads) REQUIRES(join.mutex, joinSegments) {
    std::array<int, kSegmentCount> storing{};
    int count = 0;
    for (int p = 0; p < kSegmentCount; ++p) {
        SegmentWork& segment = join.work[static_cast<std::size_t>(p)];
        if (!segment.storing) continue;
        if (segment.state == SegmentState::kChained && !segment.entry.facts.streams.empty()) {
            storing[static_cast<std::size_t>(count++)] = p;
        } else {
            cache::AbandonEntry(segment.entry);
        }
    }
    std::atomic<int> next{0};
    std::atomic<int> stored{0};
    // Each entry's checksums are taken from its file: the threads share that work.
    auto work = [&](int) NO_THREAD_SAFETY_ANALYSIS {
        for (int i = next++; i < count; i = next++) {
            SegmentWork& segment =
                join.work[static_cast<std::size_t>(storing[static_cast<std::size_t>(i)])];
            if (cache::FinishStoring(*join.cache, segment.key, segment.descriptor, segment.entry,
                                     segment.entry.facts.streams.back().decoded,
                                     segment.records.length)) {
                ++stored;
            }
        }
    };
    auto giveUp = [] {};
    if (count > 0) RunOnThreads(std::min(count, threads), work, giveUp);
    return stored;
}

}  // namespace

FastPathEnd RunFastPath(const SegmentSet& segments, OpenedSegments& opened, std::FILE* output,
                        int threads, CombinedHeader& header, FastPathReport* report,
                        const cache::Store* cache) {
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
    join->cache = cache;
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
    if (joined) report->entriesStored = StoreEntries(*join, plan.threads);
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
        if (segment.fromCache) ++report->segmentsFromCache;
        if (ByBlocks(segment.state) || segment.fromCache) continue;
        ++report->segmentsByLibbzip2;
        report->toLibbzip2[static_cast<std::size_t>(p)] = segment.toLibbzip2;
    }
    if (joined) return FastPathEnd::kJoined;
    return ftruncate(join->output, 0) == 0 ? FastPathEnd::kHandedBack : FastPathEnd::kCutFailed;
}
