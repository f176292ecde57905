// Running one piece of work on several threads at once, and how many threads a run may use.
#pragma once

// The most threads a run uses.
inline constexpr int kMaxThreads = 256;

// The number of threads for a run: VELMAROD_THREADS when it holds a whole number from 1 (a larger
// one than kMaxThreads asks for kMaxThreads), else the number of CPUs that the process may run on
// (at most kMaxThreads). 1 runs everything on the calling thread.
int ThreadCount();

namespace detail {
void RunOnThreads(int count, void (*work)(void* context, int index), void* context,
                  void (*giveUp)(void* context));
}  // namespace detail

// Runs `work(index)` for index 0..count-1 at once, index 0 on the calling thread and each other on
// a thread of its own, and waits for all of them. The threads start one another (a tree: each
// starts at most two before its own share), so that the calling thread waits for one start before
// it works, and all of them have started after some 2 log2(count) starts. When a thread cannot be
// started, `giveUp()` is called on the thread that would have started it (to tell the work already
// running to stop), whose own share is then not run: `giveUp` may be called on any of the threads,
// and more than once.
template <typename Work, typename GiveUp>
void RunOnThreads(int count, Work& work, GiveUp& giveUp) {
    struct Both {
        Work& work;
        GiveUp& giveUp;
    } both{work, giveUp};
    detail::RunOnThreads(
        count, [](void* context, int index) { static_cast<Both*>(context)->work(index); }, &both,
        [](void* context) { static_cast<Both*>(context)->giveUp(); });
}
