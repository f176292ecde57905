/*
 * Built only with VELMAROD_TRACE defined, this collects timed spans of the join's work and writes
 * them out as tab-separated rows. A caller takes a start time from TraceClock or TraceWall and
 * hands it to Trace, which stores the span in a fixed array shared by the threads. WriteTrace
 * prints the join's totals and then the spans to the path held in the environment variable of the
 * same name. It reads the spans without a lock, so the recording threads must be done by then.
 */
#include "fastpath/trace.h"

#ifdef VELMAROD_TRACE

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "fastpath/budget.h"
#include "parallel/threads.h"

namespace {

struct Span {
    TracePhase phase;
    Unit unit;
    // Elapsed time, on the wall clock for kWait and in the thread's CPU time otherwise. A unit run
    // while another waits on the same thread counts in the outer unit's span too, so kUnit spans
    // can overlap.
    std::uint64_t nanoseconds;
    std::uint64_t bytes;
    bool held;
};

constexpr std::size_t kMostSpans = 1 << 16;
Span g_spans[kMostSpans];
std::atomic<std::size_t> g_count{0};

std::uint64_t Now(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    // Widened before multiplying: 5 seconds in nanoseconds already exceed 32 bits.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

const char* Name(UnitKind kind) {
    switch (kind) {
        case UnitKind::kHeader:
            return "header";
        case UnitKind::kScan:
            return "scan";
        case UnitKind::kBlock:
            return "block";
        case UnitKind::kHeldBlock:
            return "held";
        case UnitKind::kStartBand:
            return "start";
        case UnitKind::kLibbzip2Band:
            return "libbzip2";
        case UnitKind::kCachedBand:
            return "cached";
        case UnitKind::kFill:
            return "fill";
    }
    return "?";
}

const char* Name(TracePhase phase) {
    switch (phase) {
        case TracePhase::kUnit:
            return "unit";
        case TracePhase::kDecode:
            return "decode";
        case TracePhase::kCount:
            return "count";
        case TracePhase::kTake:
            return "take";
        case TracePhase::kWrite:
            return "write";
        case TracePhase::kWait:
            return "wait";
    }
    return "?";
}

}  // namespace

std::uint64_t TraceClock() { return Now(CLOCK_THREAD_CPUTIME_ID); }
std::uint64_t TraceWall() { return Now(CLOCK_MONOTONIC); }

void Trace(TracePhase phase, const Unit& unit, std::uint64_t since, std::uint64_t bytes,
           bool held) {
    // `since` must come from the same clock as is read here: TraceWall for kWait, as a blocked
    // thread uses no CPU time, else TraceClock, called on this same thread.
    const std::uint64_t now = phase == TracePhase::kWait ? TraceWall() : TraceClock();
    // The atomic increment gives each call its own slot, so threads record without a lock. Once
    // the array is full the count still grows, but spans are dropped.
    const std::size_t at = g_count++;
    if (at < kMostSpans) g_spans[at] = {phase, unit, now - since, bytes, held};
}

void WriteTrace(const FastJoin& join, int threads, bool joined) {
    const char* name = std::getenv("VELMAROD_TRACE");
    if (name == nullptr) return;
    std::FILE* file = std::fopen(name, "w");
    if (file == nullptr) return;
    int byLibbzip2 = 0;
    for (const SegmentWork& segment : join.work) {
        // Segments taken from the cache count here too, since ByBlocks is false for them as well.
        byLibbzip2 += !ByBlocks(segment.state) ? 1 : 0;
    }
    std::fprintf(
        file,
        "join\t%s\tthreads\t%d\tlibbzip2\t%d\tblocks\t%d\tpassedover\t%d\tbudget\t%zu\theld\t%zu\n",
        joined ? "fast" : "handedback", threads, byLibbzip2, join.blocksDecoded,
        join.magicsPassedOver, join.heldBudget, join.mostHeld.load());
    // Why it departed, and why each segment joined with libbzip2 went there (departure.h).
    std::fprintf(file, "departure\t%s\n", DepartureName(join.departure));
    for (std::size_t p = 0; p < join.work.size(); ++p) {
        if (ByBlocks(join.work[p].state)) continue;
        std::fprintf(file, "tolibbzip2\t%zu\t%s\n", p, DepartureName(join.work[p].toLibbzip2));
    }
    // The threads that the memory plan runs for 1, 2 .. kMaxThreads asked for, with work for all.
    std::fprintf(file, "plan");
    for (int asked = 1; asked <= kMaxThreads; ++asked) {
        std::fprintf(file, "\t%d", PlanMemory(asked, kPlannedLevel, asked).threads);
    }
    std::fprintf(file, "\n");
    // The count may have passed the array's end: after 70000 calls, 65536 spans are written.
    const std::size_t count = g_count < kMostSpans ? g_count.load() : kMostSpans;
    for (std::size_t i = 0; i < count; ++i) {
        const Span& span = g_spans[i];
        // Rows follow the order in which slots were claimed, at a span's end, so a phase comes
        // before the unit around it. For a scan, the block column holds the piece's index.
        std::fprintf(file, "%s\t%s\t%d\t%zu\t%llu\t%llu\t%d\n", Name(span.phase),
                     Name(span.unit.kind), span.unit.segment, span.unit.block,
                     static_cast<unsigned long long>(span.nanoseconds),
                     static_cast<unsigned long long>(span.bytes), span.held ? 1 : 0);
    }
    std::fclose(file);
}

#endif
