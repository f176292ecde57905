// Running one piece of work on several threads at once, and how many threads a run may use.
#pragma once

#include <atomic>

// The most threads a run uses.
inline constexpr int kMaxThreads = 256;

// The number of threads for a run: VELMAROD_THREADS when it holds a whole number from 1 (a larger
// one than kMaxThreads asks for kMaxThreads), else the number of CPUs that the process may run on
// (at most kMaxThreads). 1 runs everything on the calling thread.
int ThreadCount();

namespace detail {
void RunOnThreads(int count, void (*work)(void* context, int index), void* context,
                  std::atomic<bool>& stop);
}  // namespace detail

// Runs `work(index)` for index 0..count-1 at once, index 0 on the calling thread and each other on
// a thread of its own, and waits for all of them. When a thread cannot be started, `stop` is set,
// the calling thread's share is not run, and the work already running can give up.
template <typename Work>
void RunOnThreads(int count, Work& work, std::atomic<bool>& stop) {
    detail::RunOnThreads(
        count, [](void* context, int index) { (*static_cast<Work*>(context))(index); }, &work,
        stop);
}
