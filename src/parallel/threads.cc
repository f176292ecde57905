#include "parallel/threads.h"

#include <pthread.h>
#include <sched.h>

#include <array>
#include <cstdlib>

namespace {

struct ThreadStart {
    void (*work)(void* context, int index) = nullptr;
    void* context = nullptr;
    int index = 0;
};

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

bool RunOnThreads(int count, void (*work)(void* context, int index), void* context,
                  std::atomic<bool>& stop) {
    std::array<ThreadStart, kMaxThreads> starts;
    std::array<pthread_t, kMaxThreads> threads{};
    int started = 1;
    bool all = true;
    for (; started < count && started < kMaxThreads; ++started) {
        auto& start = starts[static_cast<std::size_t>(started)];
        start = {work, context, started};
        if (pthread_create(&threads[static_cast<std::size_t>(started)], nullptr, StartThread,
                           &start) != 0) {
            stop = true;
            all = false;
            break;
        }
    }
    if (all) work(context, 0);
    for (int i = 1; i < started; ++i) pthread_join(threads[static_cast<std::size_t>(i)], nullptr);
    return all;
}
