// The fast path's memory: how many threads a join may run, what it may hold, and whether the room
// for it can be had.
//
// A join asked to run on N threads stays within 24 MB of resident memory on up to two threads, and
// 4 MB more for each further thread. Of that, the rest of the tool takes about 5 MB (the program,
// its fixed buffers, the headers), and each thread that runs a decoder (4.7 MB for blocks of
// 900 kB, less for smaller ones), a buffer and its stack; what remains is the budget for decoded
// bytes whose place in the output is not known yet: the rest of the block that ended each
// segment's header, and blocks decoded before those ahead of them. Where a thread's share does not
// fit, fewer threads run than were asked for.
#pragma once

#include <atomic>
#include <cstddef>

// A thread's buffer for the bytes it reads or writes.
inline constexpr std::size_t kThreadBufferBytes = 256 << 10;
// The most bytes held of the rest of one block behind a header.
inline constexpr std::size_t kRestOfBlockMost = 2 << 20;

// The bytes that a decoder for blocks of up to `level` x 100 000 bytes holds, at most.
std::size_t DecoderBytes(int level);

struct MemoryPlan {
    int threads = 1;       // the threads that run
    std::size_t held = 0;  // the budget for held bytes
};

// The plan for a join asked to run on `asked` threads, with blocks of up to `level` x 100 000
// bytes and about `units` units of work (more threads than those would find nothing to do).
MemoryPlan PlanMemory(int asked, int level, int units);

// Takes up to `most` bytes from what remains of the budget `room`; returns how many.
std::size_t TakeFromBudget(std::atomic<std::size_t>& room, std::size_t most);

// Whether the address space that a join of `bands` bands on `threads` threads needs at most can be
// had now (under a limit such as ulimit -v or -d): for each thread a decoder, its stack and
// buffers; for each band the rest of its header's block and its header; and some besides. It is
// mapped, without being touched, and given back at once.
bool RoomForJoin(int threads, int bands);
