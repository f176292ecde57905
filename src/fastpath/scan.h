// The scan of a segment file for the magics of its blocks and streams, on any thread.
//
// It reads the file in pieces of a thread's buffer, finds every block and end magic at any bit
// (bzip2/markers.h), reads what lies behind each end magic (the combined CRC, its padding, the
// next stream's header) and the block size of the stream each block lies in (chain.h's Magic),
// keeps them in the segment's work and makes its block units (blocks.h).
#pragma once

#include <cstdint>

#include "fastpath/fast_join.h"

// The block size (1..9) of a stream header at `byte` of the file open as `descriptor`; 0 when
// there is none (or it cannot be read).
int LevelAt(int descriptor, std::uint64_t byte);

// The scan unit of segment `position`: finds every magic of its file and what the chain needs of
// each, then makes its block units and queues the start of its band where the combined header is
// known already (else the header stage queues it). A file
// with more magics than are kept (kMostMarkers, or more than a thread has room for in one piece of
// the file) is joined with libbzip2. Departs when the file cannot be read or the magics found
// cannot be kept.
void RunScan(FastJoin& join, ThreadOwn& own, int position) EXCLUDES(join.mutex);
