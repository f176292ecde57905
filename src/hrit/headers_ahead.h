// Reading the headers of the present segments on several threads at once, ahead of the header
// pass, which then applies its rules to what was read, in segment order, on one thread.
#pragma once

#include "segments/discovery.h"
#include "segments/kept_segments.h"

// Reads the header records of the present segments, up to `threads` of them at once: each one's
// records up to its closing record into its `headerBytes`, leaving its stream open right behind
// them, and marks it `headerReady`. Only the normal case is taken on: the first departure from it
// (a segment that is not a regular file or cannot be opened, a failed read, a header longer than
// the kept bytes, a thread that cannot start) stops the reading, and the segments not marked are
// left to the header pass, which reads them itself. With `imageAhead`, each thread reads on behind
// a header it has read: see KeptSegment's `aheadCount`.
void ReadHeadersAhead(const SegmentSet& segments, KeptSegments& kept, int threads,
                      bool imageAhead);
