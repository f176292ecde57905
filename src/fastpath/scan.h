// The scan of a segment file for the magics of its blocks and streams, on any thread.
//
// It reads the file in pieces of a thread's buffer, each piece on any thread, finds every block and
// end magic at any bit (bzip2/markers.h), reads what lies behind each end magic (the combined CRC,
// its padding, the next stream's header) and the block size of the stream each block lies in
// (chain.h's Magic), keeps them in the segment's work and makes its block units (blocks.h).
#pragma once

#include <cstdint>

#include "fastpath/fast_join.h"

// The block size (1..9) of a stream header at `byte` of the file open as `descriptor`; 0 when
// there is none (or it cannot be read).
int LevelAt(int descriptor, std::uint64_t byte);

// Once segment `position`'s file is open: its scan is to run in pieces of a thread's buffer, each
// a unit of its own (NextScanPiece), so that the threads without a header to read scan a file
// together. False when memory for the pieces cannot be had.
bool QueueScan(FastJoin& join, int position) REQUIRES(join.mutex, joinSegments);

// Hands out the next piece of a file to scan, if there is one: of the segments in file order.
bool NextScanPiece(FastJoin& join, Unit& unit) REQUIRES(join.mutex, joinSegments);

// The scan unit of piece `piece` of segment `position`'s file: finds every magic whose first bit
// lies in it. The last piece done finds what the chain needs of each magic of the file, then makes
// its block units and queues the start of its band where the combined header is known already
// (else the header stage queues it). A file with more magics than are kept (kMostMarkers, or more
// than a thread has room for in one piece of the file) is joined with libbzip2. Departs when the
// file cannot be read or the magics found cannot be kept.
void RunScan(FastJoin& join, ThreadOwn& own, int position, std::size_t piece) EXCLUDES(join.mutex);
