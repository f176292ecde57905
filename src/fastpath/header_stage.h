// The fast path's first stage: the headers of the present segments read side by side with our
// decoder, each up to its closing record, then the rest of the block that holds that record (held
// within the budget; beyond it, that block is decoded once more with the band).
#pragma once

#include <atomic>
#include <cstddef>

#include "fastpath/fast_segments.h"
#include "segments/discovery.h"

// Reads the header of every present segment of `segments` into `fast`, on up to `threads` threads,
// holding rests of blocks within `heldRoom` bytes in all. True when every header read whole; each
// segment keeps its file open and no decoder. False at the first departure from the normal case
// (a segment that is not a regular file, or whose header does not read whole with our decoder, a
// thread or memory that cannot be had), with whatever was read still held.
bool ReadHeaders(const SegmentSet& segments, FastSegments& fast, int threads,
                 std::atomic<std::size_t>& heldRoom);
