// The fast path's blocks: their units, the chain taken on, and each block's decoding and placing.
//
// Once a segment file is scanned (scan.h), a unit is made for each of its blocks behind the header;
// each is decoded on any thread, and its segment's chain (chain.h, taken on here under the join's
// lock) checks them in order and gives each its place in the output as soon as the sizes of those
// before it are known.
//
// Once decoded, a block's size is counted first, without taking its bytes, so that the chain goes
// on to those behind it at once, unless its place is known already and no block behind it is
// handed out yet (then the bytes taken give its size). A block whose place is still not known
// then has its bytes held in memory, within the budget for them, and its thread goes on to the
// next unit; the next thread to look for work once the chain has passed it writes them
// (held_blocks.h). Where the budget has no room for it, it waits in its thread's decoder until
// the chain has placed it, and its bytes are then taken straight to their place (placing.h). A
// segment's blocks are handed out in file order, so those ahead of a waiting block are decoded or
// being decoded, and the chain gets there. Whatever our decoder refuses, and anything in the file
// that the chain does not find where it must be, sends the segment to libbzip2
// (FallBackToLibbzip2); what libbzip2 would not join either departs there.
#pragma once

#include <cstddef>

#include "fastpath/fast_join.h"

// Once the scan of segment `position` is done: a unit for each of its blocks. Where its header is
// read (kHeaderRead, then kReady), those behind it; else (kReading, then kScanned) all of them but
// the file's first (the header stage decodes that one), so that threads without a header to read
// decode them meanwhile, and StartChainBehindHeader settles which count once the header is read.
// Departs when memory for the units cannot be had (the state stays).
void CreateBlockUnits(FastJoin& join, int position) REQUIRES(join.mutex, joinSegments);

// Once the header of segment `position` is read, where its blocks were made before (kScanned, then
// kReady): the blocks
// before the place where the header stage left the file are none of the chain (the header's own),
// and the chain starts at that place; where that place is the file's first block, kept back
// before, the block is queued.
void StartChainBehindHeader(FastJoin& join, int position) REQUIRES(join.mutex, joinSegments);

// Takes the chain of segment `position` (chain.h) as far as it goes now, once its band has started
// (kStarted): each block it reaches learns its place (and its thread is woken), the magics it
// passes over are none of its blocks, and once it is done the segment is kChained; where it fails,
// the segment goes to libbzip2 or the join departs, with the reason. Nothing in any other state,
// or once the join stopped.
void AdvanceChain(FastJoin& join, int position) REQUIRES(join.mutex, joinSegments);

// Hands out the next block to decode, if there is one: of the segments joined by blocks, the one
// with the fewest handed out so far, so that the blocks of one segment are apart in time and each
// finds its place known.
bool NextBlockUnit(FastJoin& join, Unit& unit) REQUIRES(join.mutex, joinSegments);

// The unit of block `block` of segment `position`, in steps: decodes it, counts its size first
// where the chain may need it sooner (see above); then holds its bytes where its place is not
// known and the budget has room for them, or else waits until the chain has placed it and takes
// its bytes to their place (counting it there where it was not counted first). Where our
// decoder refuses it, or its bytes are not as many as counted, the segment goes to libbzip2;
// departs when a write fails.
void RunBlock(FastJoin& join, ThreadOwn& own, int position, std::size_t block) EXCLUDES(join.mutex);
