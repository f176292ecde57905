// The timing of a join's units of work, for the benchmark of the schedule (bench/scaling.py).
//
// It is compiled in only where VELMAROD_TRACE is defined (the benchmark's build of the tool,
// velmarod_traced), and a no-op everywhere else. At the end of a join on the fast path, the
// traced tool writes what the join did (its first line, which bench/bench.sh reads), why it
// departed ("departure NAME", departure.h) and why each segment joined with libbzip2 went there
// ("tolibbzip2 POSITION NAME"), the memory plan, and one line for each span of work, to the file
// that the environment variable VELMAROD_TRACE names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fastpath/fast_join.h"

enum class TracePhase {
    kUnit,    // a whole unit, from start to end (thread CPU time)
    kDecode,  // a block read up to its bytes (symbols, tables, inverse BWT), or a header read
    kCount,   // a block's bytes counted before they are taken
    kTake,    // a block's bytes, or the rest of a header's block, taken and written at their place
    kWrite,   // within kTake: the writes alone
    kWait,    // a thread waiting for a block's place, or for the combined header (wall time)
};

#ifdef VELMAROD_TRACE

// The traced build counts every block's bytes before taking them, so that the trace holds the
// cost of the count for every block, whether the schedule replayed needs it or not.
inline constexpr bool kTraced = true;

// The thread's CPU time in nanoseconds; the clock for waits is the wall clock (TraceWall).
std::uint64_t TraceClock();
std::uint64_t TraceWall();

// Notes one span of `phase` from `since` (of the phase's clock) to now, of the unit `unit`, over
// `bytes` bytes. `held` marks bytes that were held before their place was known: a held block's
// take (into memory, unit "block") and its write (unit "held"); the held rest of a header's block
// is written untraced.
void Trace(TracePhase phase, const Unit& unit, std::uint64_t since, std::uint64_t bytes = 0,
           bool held = false);

// Writes `join`'s figures, its departures, the threads that the memory plan runs for each number
// asked for (the line "plan", budget.h) and the spans noted to the file that VELMAROD_TRACE names,
// if any.
void WriteTrace(const FastJoin& join, int threads, bool joined) REQUIRES(join.mutex, joinSegments);

#else

inline constexpr bool kTraced = false;

inline std::uint64_t TraceClock() { return 0; }
inline std::uint64_t TraceWall() { return 0; }
inline void Trace(TracePhase, const Unit&, std::uint64_t, std::uint64_t = 0, bool = false) {}
inline void WriteTrace(const FastJoin&, int, bool) {}

#endif
