// The fast path's memory plan: how many threads a join runs, what it may hold, and its room.
//
// A join asked to run on N threads stays within MemoryBound(N) of resident memory: 24 MB on up to
// two threads, and 8 MB more for each further thread. Of that, the rest of the tool takes about
// kMemoryBesides (the program, its fixed buffers, the headers), and each thread that runs takes
// ThreadBytes: a decoder (DecoderBytes, what ours holds at most: bzip2::MostMemoryBytes), its
// buffer and its stack. What remains is the budget for held bytes, which grows with each further
// thread by more than a decoded block of 900 kB: room for a thread to hold a block whose place is
// not known yet and go on to the next. Held are the rest of the block that ended a segment's
// header, where its thread does not write it at its place itself (header_stage.h), and a block
// behind the header decoded before its place is known (held_blocks.h); where the budget has no
// room left, such a block waits in its decoder (blocks.h). So every thread asked for runs, up to
// the units of work (more would find nothing to do); fewer run only where they would leave less
// than kLeastHeld of budget. These numbers live here alone: the tests, and bench/scaling.py
// through velmarod_traced's trace, take them from here.
#pragma once

#include <atomic>
#include <cstddef>

// A thread's buffer for the bytes it reads or writes.
inline constexpr std::size_t kThreadBufferBytes = 256 << 10;
// The most bytes held of the rest of one block behind a header.
inline constexpr std::size_t kRestOfBlockMost = 2 << 20;

// The resident memory of a join on up to two threads, and what each further thread adds.
inline constexpr std::size_t kMemoryOnTwoThreads = 24 << 20;
inline constexpr std::size_t kMemoryPerFurtherThread = 8 << 20;
// What the rest of the tool takes: the program, its fixed buffers, the headers.
inline constexpr std::size_t kMemoryBesides = 5 << 20;
// A thread's stack, as far as it is touched, and its small buffers.
inline constexpr std::size_t kThreadBesides = 64 << 10;
// The least budget worth running with: where more threads would leave less, fewer run.
inline constexpr std::size_t kLeastHeld = 2 << 20;
// The block size the fast path plans for: the largest, 900 kB.
inline constexpr int kPlannedLevel = 9;

// The resident memory that a join asked to run on `asked` threads stays within.
std::size_t MemoryBound(int asked);

// The bytes that the plan allows a decoder for blocks of up to `level` x 100 000 bytes: what ours
// holds at most (bzip2::MostMemoryBytes, whose figure the decoder owns).
std::size_t DecoderBytes(int level);

// What each thread that runs takes, with blocks of up to `level` x 100 000 bytes: its decoder,
// its buffer and the rest of its own.
std::size_t ThreadBytes(int level);

struct MemoryPlan {
    int threads = 1;       // the threads that run
    std::size_t held = 0;  // the budget for held bytes
};

// The plan for a join asked to run on `asked` threads, with blocks of up to `level` x 100 000
// bytes and about `units` units of work (more threads than those would find nothing to do): the
// threads that run, and the budget that MemoryBound of them leaves.
MemoryPlan PlanMemory(int asked, int level, int units);

// Takes up to `most` bytes from what remains of the budget `room`; returns how many.
std::size_t TakeFromBudget(std::atomic<std::size_t>& room, std::size_t most);

// Whether the address space that a join of `bands` bands on `threads` threads needs at most can be
// had now (under a limit such as ulimit -v or -d): for each thread a decoder, its stack and
// buffers; for each band the rest of its header's block and its header; and some besides. It is
// mapped, without being touched, and given back at once.
bool RoomForJoin(int threads, int bands);
