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

struct ThreadStart {
    void (*work)(void* context, int index) = nullptr;
    void* context = nullptr;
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

void* StartThread(void* argument) {
    const auto& start = *static_cast<const ThreadStart*>(argument);
    start.work(start.context, start.index);
    return nullptr;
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
    // On the heap: a stack may be small.
    const std::unique_ptr<ThreadStart[]> starts(
        count > 1 ? new (std::nothrow) ThreadStart[static_cast<std::size_t>(count)] : nullptr);
    if (count > 1 && starts == nullptr) {
        giveUp(context);
        return;
    }
    int started = 1;
    bool allStarted = true;
    for (; started < count; ++started) {
        ThreadStart& start = starts[static_cast<std::size_t>(started)];
        start.work = work;
        start.context = context;
        start.index = started;
        if (!StartOnOwnStack(start, StartThread)) {
            giveUp(context);
            allStarted = false;
            break;
        }
    }
    if (allStarted) work(context, 0);
    for (int i = 1; i < started; ++i) {
        ThreadStart& start = starts[static_cast<std::size_t>(i)];
        pthread_join(start.thread, nullptr);
        munmap(start.stack, start.mapped);
    }
}
