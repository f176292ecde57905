// The fast path's memory: what a join on it may hold, and whether the room for it can be had.
//
// A join on the fast path holds, at most, one decoder for each thread (4.7 MB for blocks of
// 900 kB) and the rest of the tool (buffers, the headers, the program itself: under 5 MB); and for
// each segment between reading its header and writing its band, the decoded bytes of the block
// that ended its header not yet read (as a rule some 900 kB; more where a run-length coding
// stretched them). Those are held only within a budget: what remains of 24 MB on up to two
// threads, and of 4 MB more for each further thread, after the decoders and the rest of the tool;
// and no more than 2 MB for one segment. A block's rest that does not fit is not held: that block
// is decoded once more when the band is written.
#pragma once

#include <atomic>
#include <cstddef>

inline constexpr std::size_t kMemoryOnTwoThreads = 24 << 20;
inline constexpr std::size_t kMemoryPerFurtherThread = 4 << 20;
inline constexpr std::size_t kMemoryPerDecoder = 4'700'000;
inline constexpr std::size_t kMemoryBesides = 5 << 20;
inline constexpr std::size_t kRestOfBlockMost = 2 << 20;

// The bytes that a join on `threads` threads may hold of the segments' blocks behind their headers.
std::size_t HeldBudget(int threads);

// Takes up to `most` bytes from what remains of the budget `room`; returns how many.
std::size_t TakeFromBudget(std::atomic<std::size_t>& room, std::size_t most);

// Whether the address space that a join of `segments` bands on `threads` threads needs at most
// can be had now (under a limit such as ulimit -v or -d): for each thread a decoder, its stack and
// buffers; for each segment the rest of its header's block and its header; and some besides. It is
// mapped, without being touched, and given back at once.
bool RoomForJoin(int threads, int segments);
