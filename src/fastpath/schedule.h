// The threads of a join on the fast path: each takes the next unit of work and runs it.
//
// A thread runs units until none is left or the join departs. Headers and scans come first, then
// the start of each band (and segments joined whole with libbzip2, the longest units), then the
// blocks, of the segment with the fewest handed out first, then the fill bands; a thread that
// waits with a block in its decoder takes scans and fill bands meanwhile.
#pragma once

#include <cstdint>

#include "fastpath/fast_join.h"
#include "fastpath/trace.h"

// While a unit waits with what it decoded in its thread's decoder (for the combined header, or
// for a block's place), runs one queued unit that needs no decoder on this thread: a scan, or,
// once the combined header is known, a fill band, so that its thread does not stand idle. `lock`
// is released while it runs. Whether it ran one (the caller looks again at what it waits for).
bool RunWhileWaiting(FastJoin& join, ThreadOwn& own, JoinLock& lock)
    REQUIRES(join.mutex, joinSegments);

// Waits on `changed` until `over()`, with `lock` held when it looks, running RunWhileWaiting's
// units meanwhile; the trace notes the wait of `unit`, without them. (As RunCounted's, its body
// is not checked by the lock analysis, which cannot follow `lock` handed in by reference.)
template <typename Over>
void WaitRunning(FastJoin& join, ThreadOwn& own, JoinLock& lock, const Unit& unit, Over over)
    REQUIRES(join.mutex, joinSegments) NO_THREAD_SAFETY_ANALYSIS {
    std::uint64_t since = TraceWall();
    while (!over()) {
        const std::uint64_t before = TraceWall();
        if (RunWhileWaiting(join, own, lock)) {
            since += TraceWall() - before;
        } else {
            lock.Wait(join.changed);
        }
    }
    Trace(TracePhase::kWait, unit, since);
}

// Runs the units of `join` on `threads` threads (the calling thread one of them), the headers of
// the present segments queued first, until all are done or it departs. Departs when a thread
// cannot have its own memory, or a thread cannot be started.
void RunUnits(FastJoin& join, int threads) EXCLUDES(join.mutex);
