#include "fastpath/schedule.h"

#include <memory>
#include <new>

#include "fastpath/band_stage.h"
#include "fastpath/blocks.h"
#include "fastpath/budget.h"
#include "fastpath/header_stage.h"
#include "fastpath/held_blocks.h"
#include "fastpath/scan.h"
#include "fastpath/trace.h"
#include "parallel/threads.h"

namespace {

bool Pop(UnitList& list, Unit& unit) {
    if (list.count == 0) return false;
    unit = list.units[list.first];
    list.first = (list.first + 1) % list.units.size();
    --list.count;
    return true;
}

// The next unit to run, if there is one.
bool NextUnit(FastJoin& join, Unit& unit) REQUIRES(join.mutex, joinSegments) {
    if (Pop(join.first, unit)) {
        if (unit.kind == UnitKind::kHeader) --join.headersQueued;
        return true;
    }
    return NextScanPiece(join, unit) || Pop(join.next, unit) || NextHeldBlockUnit(join, unit) ||
           NextBlockUnit(join, unit) || Pop(join.last, unit);
}

void Run(FastJoin& join, ThreadOwn& own, const Unit& unit) EXCLUDES(join.mutex) {
    switch (unit.kind) {
        case UnitKind::kHeader:
            RunHeader(join, own, unit.segment);
            break;
        case UnitKind::kScan:
            RunScan(join, own, unit.segment, unit.block);
            break;
        case UnitKind::kBlock:
            RunBlock(join, own, unit.segment, unit.block);
            break;
        case UnitKind::kHeldBlock:
            RunHeldBlock(join, unit.segment, unit.block);
            break;
        case UnitKind::kStartBand:
            RunStartBand(join, own, unit.segment);
            break;
        case UnitKind::kLibbzip2Band:
            RunLibbzip2Band(join, own, unit.segment);
            break;
        case UnitKind::kCachedBand:
            RunCachedBand(join, own, unit.segment);
            break;
        case UnitKind::kFill:
            RunFill(join, own, unit.segment);
            break;
    }
}

// Runs `unit` on this thread as one of the join's units, `lock` released meanwhile. (The lock
// analysis cannot follow a scoped lock handed in by reference: its callers are checked against
// REQUIRES, its body is not.)
void RunCounted(FastJoin& join, ThreadOwn& own, const Unit& unit, JoinLock& lock)
    REQUIRES(join.mutex, joinSegments) NO_THREAD_SAFETY_ANALYSIS {
    ++join.running;
    ++join.unitsRun;
    lock.Unlock();
    const std::uint64_t since = TraceClock();
    Run(join, own, unit);
    Trace(TracePhase::kUnit, unit, since);
    lock.Lock();
    --join.running;
    join.changed.notify_all();
}

// One thread's share: the next unit, until there is none and none is running (no unit can come
// any more), or the join departs.
void Work(FastJoin& join) EXCLUDES(join.mutex) {
    const std::unique_ptr<ThreadOwn> own(new (std::nothrow) ThreadOwn);
    if (own != nullptr) own->buffer.reset(new (std::nothrow) unsigned char[kThreadBufferBytes]);
    if (own == nullptr || own->buffer == nullptr) {
        Depart(join, Departure::kNoMemory);
        return;
    }
    JoinLock lock(join);
    ++join.threadsRan;
    for (;;) {
        Unit unit;
        bool found = false;
        while (!Stopped(join) && !(found = NextUnit(join, unit)) && join.running > 0) {
            lock.Wait(join.changed);
        }
        if (!found || Stopped(join)) break;
        RunCounted(join, *own, unit, lock);
    }
    // Whoever waits learns that this thread ends.
    join.changed.notify_all();
}

}  // namespace

bool RunWhileWaiting(FastJoin& join, ThreadOwn& own, JoinLock& lock) {
    Unit unit;
    if (Stopped(join) || !(NextScanPiece(join, unit) || Pop(join.last, unit))) return false;
    RunCounted(join, own, unit, lock);
    return true;
}

void RunUnits(FastJoin& join, int threads) {
    {
        // No thread runs yet: the lock is for the compiler's check.
        const JoinLock lock(join);
        for (int p = 0; p < kSegmentCount; ++p) {
            if (!join.segments->present[static_cast<std::size_t>(p)]) continue;
            ++join.headersLeft;
            ++join.headersQueued;
            ++join.headersTotal;
            Push(join.first, {UnitKind::kHeader, p, 0});
        }
    }
    auto work = [&join](int) { Work(join); };
    auto giveUp = [&join] { Depart(join, Departure::kNoThread); };
    RunOnThreads(threads, work, giveUp);
}
