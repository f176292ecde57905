#include "fastpath/budget.h"

#include <sys/mman.h>

namespace {

// The address space that the fast path needs at most, as a rule: for each thread a decoder of
// 900 kB blocks (4.7 MB), its stack and buffers; for each segment the rest of the block that ends
// its header (about 900 kB) and its header; and some besides.
constexpr std::size_t kRoomPerThread = 6 << 20;
constexpr std::size_t kRoomPerSegment = 2 << 20;
constexpr std::size_t kRoomBesides = 4 << 20;

}  // namespace

std::size_t HeldBudget(int threads) {
    const auto n = static_cast<std::size_t>(threads);
    const std::size_t bound = kMemoryOnTwoThreads + (n > 2 ? (n - 2) * kMemoryPerFurtherThread : 0);
    const std::size_t taken = n * kMemoryPerDecoder + kMemoryBesides;
    return bound > taken ? bound - taken : 0;
}

std::size_t TakeFromBudget(std::atomic<std::size_t>& room, std::size_t most) {
    std::size_t left = room.load();
    std::size_t taken = 0;
    do {
        taken = left < most ? left : most;
    } while (!room.compare_exchange_weak(left, left - taken));
    return taken;
}

bool RoomForJoin(int threads, int segments) {
    const std::size_t bytes = static_cast<std::size_t>(threads) * kRoomPerThread +
                              static_cast<std::size_t>(segments) * kRoomPerSegment + kRoomBesides;
    void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, bytes);
    return true;
}
