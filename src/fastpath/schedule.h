// The threads of a join on the fast path: each takes the next unit of work and runs it, until none
// is left or the join departs. Headers and scans come first, then the start of each band (and
// segments joined whole with libbzip2, the longest units), then the blocks, the blocks of all
// segments taken in turn, then the fill bands.
#pragma once

#include "fastpath/fast_join.h"

// Runs the units of `join` on `threads` threads (the calling thread one of them), the headers of
// the present segments queued first, until all are done or it departs.
void RunUnits(FastJoin& join, int threads);
