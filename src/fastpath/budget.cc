#include "fastpath/budget.h"

#include <sys/mman.h>

#include "bzip2/decoder.h"

namespace {

// The address space that a join needs at most, as a rule: for each thread a decoder of 900 kB
// blocks (DecoderBytes), its stack and buffers; for each band the rest of the block that ends its
// header (about 900 kB) and its header; and some besides.
constexpr std::size_t kRoomPerThread = 6 << 20;
constexpr std::size_t kRoomPerBand = 2 << 20;
constexpr std::size_t kRoomBesides = 4 << 20;

}  // namespace

std::size_t MemoryBound(int asked) {
    const auto n = static_cast<std::size_t>(asked);
    return kMemoryOnTwoThreads + (n > 2 ? (n - 2) * kMemoryPerFurtherThread : 0);
}

std::size_t DecoderBytes(int level) { return bzip2::MostMemoryBytes(level); }

std::size_t ThreadBytes(int level) {
    return DecoderBytes(level) + kThreadBufferBytes + kThreadBesides;
}

MemoryPlan PlanMemory(int asked, int level, int units) {
    const std::size_t perThread = ThreadBytes(level);
    MemoryPlan plan;
    plan.threads = asked < units ? asked : units;
    if (plan.threads < 1) plan.threads = 1;
    // The bound of the threads that run: those beyond the units of work would hold nothing.
    while (plan.threads > 1 &&
           kMemoryBesides + static_cast<std::size_t>(plan.threads) * perThread + kLeastHeld >
               MemoryBound(plan.threads)) {
        --plan.threads;
    }
    const std::size_t bound = MemoryBound(plan.threads);
    const std::size_t taken = kMemoryBesides + static_cast<std::size_t>(plan.threads) * perThread;
    plan.held = bound > taken ? bound - taken : 0;
    return plan;
}

std::size_t TakeFromBudget(std::atomic<std::size_t>& room, std::size_t most) {
    std::size_t left = room.load();
    std::size_t taken = 0;
    do {
        taken = left < most ? left : most;
    } while (!room.compare_exchange_weak(left, left - taken));
    return taken;
}

bool RoomForJoin(int threads, int bands) {
    const std::size_t bytes = static_cast<std::size_t>(threads) * kRoomPerThread +
                              static_cast<std::size_t>(bands) * kRoomPerBand + kRoomBesides;
    void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, bytes);
    return true;
}
