// The threads of a join on the fast path: each takes the next unit of work and runs it.
//
// A thread runs units until none is left or the join departs. Headers and scans come first, then
// the start of each band (and segments joined whole with libbzip2, the longest units), then the
// blocks, of the segment with the fewest handed out first, then the fill bands.
#pragma once

#include "fastpath/fast_join.h"

// Runs the units of `join` on `threads` threads (the calling thread one of them), the headers of
// the present segments queued first, until all are done or it departs. Departs when a thread
// cannot have its own memory, or a thread cannot be started.
void RunUnits(FastJoin& join, int threads) EXCLUDES(join.mutex);
