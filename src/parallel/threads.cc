#include "parallel/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

// The threads of one run, started as a tree: the calling thread starts thread 1, and thread k
// starts threads 2k and 2k + 1 before it does its own share, so that no thread waits for more
// than two starts before it works, and the last thread of n starts after about 2 log2(n) starts
// rather than n - 1 in a row.
struct Run {
    void (*work)(void* context, int index) = nullptr;
    void (*giveUp)(void* context) = nullptr;
    void* context = nullptr;
    int count = 0;
    struct ThreadStart* starts = nullptr;  // one for each index; the calling thread's unused
    // The CPUs the process may run on, and the calling thread's among them (-1: not known).
    cpu_set_t cpus{};
    int cpuCount = 0;
    int callerCpu = -1;
};

struct ThreadStart {
    Run* run = nullptr;
    int index = 0;
    void* stack = nullptr;  // the mapping: a guard page, then the stack
    std::size_t mapped = 0;
    pthread_t thread{};
};

// The most stack a thread gets; it needs little, since no large buffer lives on any stack.
constexpr std::size_t kMaxThreadStack = 1 << 20;

// A thread's stack takes its size from the process's stack limit, at most kMaxThreadStack.
std::size_t ThreadStackSize() {
    rlimit limit{};
    std::size_t size = kMaxThreadStack;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < size) {
        size = static_cast<std::size_t>(limit.rlim_cur);
    }
    const auto smallest = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    return size < smallest ? smallest : size;
}

// Starts a thread on a stack mapped here, below a guard page, rather than one of the C library's:
// those are kept for reuse after the thread ends, and the memory would stay taken for the rest of
// the run. False when the thread cannot be started; nothing is left mapped then.
bool StartOnOwnStack(ThreadStart& start, void* (*entry)(void*)) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = (ThreadStackSize() + page - 1) / page * page;
    start.mapped = size + page;
    start.stack = mmap(nullptr, start.mapped, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (start.stack == MAP_FAILED) {
        start.stack = nullptr;
        return false;
    }
    pthread_attr_t attributes;
    bool started =
        mprotect(start.stack, page, PROT_NONE) == 0 && pthread_attr_init(&attributes) == 0;
    if (started) {
        started =
            pthread_attr_setstack(&attributes, static_cast<char*>(start.stack) + page, size) == 0 &&
            pthread_create(&start.thread, &attributes, entry, &start) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        munmap(start.stack, start.mapped);
        start.stack = nullptr;
    }
    return started;
}

// Starts the threads whose parent in the tree is `index` (0: the calling thread); returns how
// many of them are started (0, 1 or 2 in order). When one cannot be started, the run is given up.
int StartChildren(Run& run, int index);

// Waits for the first `started` children of `index` and releases their stacks.
void JoinChildren(Run& run, int index, int started);

// The children of `index` in the tree: thread 1 of the calling thread, 2k and 2k + 1 of thread k.
int FirstChild(int index) { return index == 0 ? 1 : 2 * index; }
int ChildCount(const Run& run, int index) {
    const int first = FirstChild(index);
    const int last = index == 0 ? 1 : first + 1;
    if (first >= run.count) return 0;
    return last < run.count ? last - first + 1 : run.count - first;
}

// A thread's share: its children started first, then its work unless a start failed (the run is
// then given up), then its children waited for.
void RunShare(Run& run, int index) {
    const int started = StartChildren(run, index);
    if (started == ChildCount(run, index)) run.work(run.context, index);
    JoinChildren(run, index, started);
}

// Moves thread `index` at once to a CPU of its own: the index-th of the CPUs the process may run
// on, counted from the calling thread's; then lets it run on any of them again. The kernel starts
// a thread on the CPU of the thread that starts it, and may leave the two sharing that CPU while
// another stands idle: on this project's virtual build machine, for some 70 ms of a 130 ms join.
// Nothing stays pinned; where a move is not allowed, the thread stays where it was started.
void MoveToOwnCpu(const Run& run, int index) {
    if (run.cpuCount < 2 || run.callerCpu < 0) return;
    const auto caller = static_cast<std::size_t>(run.callerCpu);
    int callerAt = 0;  // the calling thread's CPU's place among those allowed
    for (std::size_t cpu = 0; cpu < caller; ++cpu) callerAt += CPU_ISSET(cpu, &run.cpus) ? 1 : 0;
    int wanted = (callerAt + index) % run.cpuCount;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &run.cpus) || wanted-- > 0) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            sched_setaffinity(0, sizeof run.cpus, &run.cpus);
        }
        return;
    }
}

void* StartThread(void* argument) {
    const auto& start = *static_cast<const ThreadStart*>(argument);
    MoveToOwnCpu(*start.run, start.index);
    RunShare(*start.run, start.index);
    return nullptr;
}

int StartChildren(Run& run, int index) {
    const int first = FirstChild(index);
    const int count = ChildCount(run, index);
    for (int i = 0; i < count; ++i) {
        ThreadStart& start = run.starts[static_cast<std::size_t>(first + i)];
        start.run = &run;
        start.index = first + i;
        if (!StartOnOwnStack(start, StartThread)) {
            run.giveUp(run.context);
            return i;
        }
    }
    return count;
}

void JoinChildren(Run& run, int index, int started) {
    const int first = FirstChild(index);
    for (int i = 0; i < started; ++i) {
        ThreadStart& start = run.starts[static_cast<std::size_t>(first + i)];
        pthread_join(start.thread, nullptr);
        munmap(start.stack, start.mapped);
    }
}

// A whole number from 1 written in decimal digits only; 0 when `text` is none.
int WholeNumber(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
        if (value > kMaxThreads) value = kMaxThreads;  // any larger number asks for all threads
    }
    return static_cast<int>(value);
}

}  // namespace

int ThreadCount() {
    if (const int asked = WholeNumber(std::getenv("VELMAROD_THREADS")); asked >= 1) return asked;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    const int count = CPU_COUNT(&cpus);
    return count < 1 ? 1 : (count > kMaxThreads ? kMaxThreads : count);
}

void detail::RunOnThreads(int count, void (*work)(void* context, int index), void* context,
                          void (*giveUp)(void* context)) {
    if (count > kMaxThreads) count = kMaxThreads;
    if (count <= 1) {
        work(context, 0);
        return;
    }
    // On the heap: a stack may be small.
    const std::unique_ptr<ThreadStart[]> starts(new (std::nothrow)
                                                    ThreadStart[static_cast<std::size_t>(count)]);
    if (starts == nullptr) {
        giveUp(context);
        return;
    }
    Run run;
    run.work = work;
    run.giveUp = giveUp;
    run.context = context;
    run.count = count;
    if (sched_getaffinity(0, sizeof run.cpus, &run.cpus) == 0) {
        run.cpuCount = CPU_COUNT(&run.cpus);
        run.callerCpu = sched_getcpu();
        if (run.callerCpu >= 0 && !CPU_ISSET(static_cast<std::size_t>(run.callerCpu), &run.cpus)) {
            run.callerCpu = -1;
        }
    }
    run.starts = starts.get();
    RunShare(run, 0);
}
