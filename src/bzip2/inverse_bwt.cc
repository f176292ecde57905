#include "bzip2/inverse_bwt.h"

#include <algorithm>
#include <new>

namespace bzip2 {

namespace {

constexpr std::uint32_t kMark = 1u << 31;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Chunks needed: the bytes, one partly filled chunk per chain, and one for idle lanes.
std::size_t ChunkCount(std::size_t capacity) { return capacity / kChunkBytes + kChains + 2; }

template <typename T>
bool Allocate(std::unique_ptr<T[]>& array, std::size_t size) {
    array.reset(new (std::nothrow) T[size]);
    return array != nullptr;
}

// The chains of one block: where each starts, its first chunk, and the chain that its end leads to.
struct Chains {
    int count = 0;
    std::uint32_t starts[kChains];  // ascending
    std::uint32_t firstChunk[kChains];
    std::uint32_t next[kChains];
};

int ChainAt(const Chains& chains, std::uint32_t index) {
    return static_cast<int>(std::lower_bound(chains.starts, chains.starts + chains.count, index) -
                            chains.starts);
}

// The lanes of the walk: each walks one chain at a time, writing its bytes to chunks of its own.
struct Lanes {
    std::uint32_t position[kLanes];  // the entry of T that the lane reads next
    std::uint8_t* out[kLanes];       // where its next byte goes
    std::uint8_t* end[kLanes];       // the end of its chunk
    int chain[kLanes];               // -1: idle, circling on the sentinel
    std::uint32_t chunk[kLanes];
};

struct Walk {
    const std::uint32_t* tt;
    std::uint8_t* bytes;
    std::uint32_t* chunkNext;
    std::uint32_t* chunkFill;
    std::uint8_t* idle;  // the chunk that idle lanes write to
    std::uint32_t n;
    Chains* chains;
    std::uint32_t chunksUsed = 0;
    int launched = 0;
    int active = 0;
    Lanes lanes = {};
};

// Step 1: T, by a counting sort of the block's bytes: entry i holds, for the i-th byte in sorted
// order, that byte and the position of its occurrence among the block's bytes. Behind it a
// sentinel that leads to itself.
void BuildVector(std::uint32_t* tt, const std::uint8_t* bytes, const Block& block) {
    std::uint32_t next[256];
    std::uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        next[c] = sum;
        sum += block.counts[c];
    }
    for (std::size_t i = 0; i < block.size; ++i) {
        const std::uint8_t c = bytes[i];
        tt[next[c]++] = static_cast<std::uint32_t>(i) << 8 | c;
    }
    tt[block.size] = static_cast<std::uint32_t>(block.size) << 8;
}

void OpenChunk(Walk& walk, int j) {
    Lanes& lanes = walk.lanes;
    lanes.chunk[j] = walk.chunksUsed++;
    lanes.out[j] = walk.bytes + std::size_t{lanes.chunk[j]} * kChunkBytes;
    lanes.end[j] = lanes.out[j] + kChunkBytes;
}

// Sets lane j on the next chain not yet walked (its first byte written), or idle.
void Launch(Walk& walk, int j) {
    Lanes& lanes = walk.lanes;
    Chains& chains = *walk.chains;
    if (walk.launched == chains.count) {
        lanes.chain[j] = -1;
        lanes.position[j] = walk.n;
        lanes.out[j] = walk.idle;
        lanes.end[j] = walk.idle + kChunkBytes;
        return;
    }
    const int chain = walk.launched++;
    ++walk.active;
    lanes.chain[j] = chain;
    OpenChunk(walk, j);
    chains.firstChunk[chain] = lanes.chunk[j];
    const std::uint32_t entry = walk.tt[chains.starts[chain]] & ~kMark;
    *lanes.out[j]++ = static_cast<std::uint8_t>(entry);
    lanes.position[j] = entry >> 8;
}

// The hot loop: every lane takes up to `steps` steps, all of them together, until one meets a
// marked entry. The lanes' state is kept in locals here, so that the byte stores cannot be taken
// to change it.
void StepLanes(const std::uint32_t* tt, Lanes& lanes, std::size_t steps) {
    std::uint32_t position[kLanes];
    std::uint8_t* out[kLanes];
    for (int j = 0; j < kLanes; ++j) {
        position[j] = lanes.position[j];
        out[j] = lanes.out[j];
    }
    std::size_t s = 0;
    for (; s < steps; ++s) {
        std::uint32_t e[kLanes];
        std::uint32_t any = 0;
        for (int j = 0; j < kLanes; ++j) {
            e[j] = tt[position[j]];
            any |= e[j];
        }
        if ((any & kMark) != 0) break;
        for (int j = 0; j < kLanes; ++j) {
            out[j][s] = static_cast<std::uint8_t>(e[j]);
            position[j] = e[j] >> 8;
        }
    }
    for (int j = 0; j < kLanes; ++j) {
        lanes.position[j] = position[j];
        lanes.out[j] += s;
    }
}

// After a round of steps: lane j's chain ends where it meets a marked entry (the lane then takes
// the next chain), and its chunk, when full, is followed by a new one.
void SettleLane(Walk& walk, int j) {
    Lanes& lanes = walk.lanes;
    if (lanes.chain[j] < 0) {
        lanes.out[j] = walk.idle;
        return;
    }
    const std::uint32_t entry = walk.tt[lanes.position[j]];
    if ((entry & kMark) != 0) {
        const std::uint32_t chunk = lanes.chunk[j];
        walk.chunkFill[chunk] = static_cast<std::uint32_t>(
            lanes.out[j] - (walk.bytes + std::size_t{chunk} * kChunkBytes));
        walk.chunkNext[chunk] = kNone;
        walk.chains->next[lanes.chain[j]] =
            static_cast<std::uint32_t>(ChainAt(*walk.chains, lanes.position[j]));
        --walk.active;
        Launch(walk, j);
    } else if (lanes.out[j] == lanes.end[j]) {
        const std::uint32_t full = lanes.chunk[j];
        walk.chunkFill[full] = kChunkBytes;
        OpenChunk(walk, j);
        walk.chunkNext[full] = lanes.chunk[j];
    }
}

// Step 3: each chain walked from its start to the next marked entry (a chain start, its own
// included), kLanes chains at a time.
void WalkChains(BwtMemory& memory, Chains& chains, std::uint32_t n) {
    Walk walk{.tt = memory.vector,
              .bytes = memory.bytes,
              .chunkNext = memory.chunkNext.get(),
              .chunkFill = memory.chunkFill.get(),
              .idle = memory.bytes + (ChunkCount(memory.capacity) - 1) * kChunkBytes,
              .n = n,
              .chains = &chains};
    for (int j = 0; j < kLanes; ++j) Launch(walk, j);
    while (walk.active > 0) {
        std::size_t steps = kChunkBytes;
        for (int j = 0; j < kLanes; ++j) {
            steps = std::min<std::size_t>(
                steps, static_cast<std::size_t>(walk.lanes.end[j] - walk.lanes.out[j]));
        }
        StepLanes(walk.tt, walk.lanes, steps);
        for (int j = 0; j < kLanes; ++j) SettleLane(walk, j);
    }
}

// Step 4: the chains of origPtr's cycle in output order, from the one at origPtr until the walk
// comes back to it, into memory.order. Returns the cycle's bytes; 0 when a cycle through every
// position has not passed every chain.
std::size_t OrderChains(BwtMemory& memory, const Chains& chains, std::uint32_t origPtr,
                        std::size_t n) {
    std::uint32_t* order = memory.order.get();
    std::size_t total = 0;
    std::size_t pieces = 0;
    const auto first = static_cast<std::uint32_t>(ChainAt(chains, origPtr));
    std::uint32_t c = first;
    int passed = 0;
    do {
        for (std::uint32_t piece = chains.firstChunk[c]; piece != kNone;
             piece = memory.chunkNext[piece]) {
            order[pieces++] = piece;
            total += memory.chunkFill[piece];
        }
        c = chains.next[c];
    } while (++passed < chains.count && c != first);
    memory.chunks = pieces;
    if (c != first || total > n || (total == n && passed != chains.count)) return 0;
    return total;
}

}  // namespace

bool ReserveBwt(BwtMemory& memory, std::size_t capacity) {
    if (capacity <= memory.capacity) return true;
    memory.capacity = 0;
    const std::size_t chunks = ChunkCount(capacity);
    const std::size_t vectorBytes = (capacity + 1) * sizeof(std::uint32_t);
    const std::size_t byteCount = std::max(chunks * kChunkBytes, capacity + kBytesSlack);
    memory.region.reset();
    memory.vector = nullptr;
    memory.bytes = nullptr;
    memory.region = MapLarge(vectorBytes + byteCount);
    if (memory.region == nullptr || !Allocate(memory.chunkNext, chunks) ||
        !Allocate(memory.chunkFill, chunks) || !Allocate(memory.order, chunks)) {
        return false;
    }
    memory.vector = reinterpret_cast<std::uint32_t*>(memory.region.get());
    memory.bytes = memory.region.get() + vectorBytes;
    memory.capacity = capacity;
    return true;
}

std::size_t BwtMemoryBytesFor(std::size_t capacity) {
    if (capacity == 0) return 0;
    const std::size_t chunks = ChunkCount(capacity);
    return (capacity + 1) * 4 + std::max(chunks * kChunkBytes, capacity + kBytesSlack) +
           chunks * 12;
}

std::size_t BwtMemoryBytes(const BwtMemory& memory) { return BwtMemoryBytesFor(memory.capacity); }

// Step 2: origPtr, and points spread over the block, about one per 4 KB.
int ChainStarts(std::size_t n, std::uint32_t origPtr, std::uint32_t* starts) {
    const int wanted = static_cast<int>(std::min<std::size_t>(kChains, n / (4 * kChunkBytes) + 1));
    int count = 0;
    starts[count++] = origPtr;
    for (int k = 1; k < wanted; ++k) {
        const auto start = static_cast<std::uint32_t>(n * static_cast<std::size_t>(k) /
                                                      static_cast<std::size_t>(wanted));
        if (start != origPtr) starts[count++] = start;
    }
    std::sort(starts, starts + count);
    return count;
}

bool InverseBwt(BwtMemory& memory, const Block& block) {
    std::uint32_t* tt = memory.vector;
    BuildVector(tt, memory.bytes, block);
    Chains chains;
    chains.count = ChainStarts(block.size, block.origPtr, chains.starts);
    for (int c = 0; c < chains.count; ++c) tt[chains.starts[c]] |= kMark;
    WalkChains(memory, chains, static_cast<std::uint32_t>(block.size));
    memory.size = block.size;
    return OrderChains(memory, chains, block.origPtr, block.size) > 0;
}

}  // namespace bzip2
