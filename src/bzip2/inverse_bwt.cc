#include "bzip2/inverse_bwt.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace bzip2 {

namespace {

constexpr std::uint32_t kMark = 1u << 31;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// The bytes of each lane's row: the most steps of one round.
constexpr std::size_t kRowBytes = 512;
// A position that has read a marked entry: kMark shifted as the index is.
constexpr std::uint32_t kMarkedPosition = kMark >> 8;

// Chunks needed: the bytes, and one partly filled chunk per chain. Behind them, the lanes' rows.
std::size_t ChunkCount(std::size_t capacity) { return capacity / kChunkBytes + kChains + 1; }

// The bytes of the chunks and of the lanes' rows (at least the block's bytes and their slack).
std::size_t ByteRegion(std::size_t capacity) {
    return std::max(ChunkCount(capacity) * kChunkBytes + kLanes * kRowBytes,
                    capacity + kBytesSlack);
}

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
    std::uint32_t after[kChains];  // the index that each start's entry leads to
};

int ChainAt(const Chains& chains, std::uint32_t index) {
    return static_cast<int>(std::lower_bound(chains.starts, chains.starts + chains.count, index) -
                            chains.starts);
}

// The chain whose start's entry leads to `index` (each index is led to by one entry only).
int ChainLeadingTo(const Chains& chains, std::uint32_t index) {
    int c = 0;
    while (c < chains.count - 1 && chains.after[c] != index) ++c;
    return c;
}

// The lanes of the walk: each walks one chain at a time. A round of steps writes each lane's
// bytes to a row of its own in `stage` (one base for all lanes, so that the hot loop's registers
// go to the lanes' positions rather than to a pointer for each); they are then copied to the
// lane's chunk.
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
    std::uint8_t* stage;  // kLanes rows of kRowBytes
    std::uint32_t n;
    Chains* chains;
    std::uint32_t chunksUsed = 0;
    int launched = 0;
    int active = 0;
    Lanes lanes = {};
};

// Step 1: T, by a counting sort of the block's bytes: entry i holds, for the i-th byte in sorted
// order, that byte and the position of its occurrence among the block's bytes. Behind it a
// sentinel that leads to itself. The block's four parts are sorted side by side, each from its own
// place within each byte value's range (block.counts), so that runs of one value in one part do
// not wait on each other.
void BuildVector(std::uint32_t* tt, const std::uint8_t* bytes, const Block& block) {
    std::uint32_t next[kCountParts][256];
    std::uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        for (int part = 0; part < kCountParts; ++part) {
            next[part][c] = sum;
            sum += block.counts[part][c];
        }
    }
    std::size_t begin[kCountParts + 1];
    for (int part = 0; part <= kCountParts; ++part) begin[part] = PartBegin(block.size, part);
    std::size_t shortest = block.size;
    for (int part = 0; part < kCountParts; ++part)
        shortest = std::min(shortest, begin[part + 1] - begin[part]);
    for (std::size_t k = 0; k < shortest; ++k) {
        for (int part = 0; part < kCountParts; ++part) {
            const std::size_t i = begin[part] + k;
            const std::uint8_t c = bytes[i];
            tt[next[part][c]++] = static_cast<std::uint32_t>(i) << 8 | c;
        }
    }
    for (int part = 0; part < kCountParts; ++part) {
        for (std::size_t i = begin[part] + shortest; i < begin[part + 1]; ++i) {
            const std::uint8_t c = bytes[i];
            tt[next[part][c]++] = static_cast<std::uint32_t>(i) << 8 | c;
        }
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
        lanes.out[j] = nullptr;
        lanes.end[j] = nullptr;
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

// The hot loop: every lane takes steps, all of them together, until one meets a marked entry or
// `steps` are taken. Each step writes the entry's byte to the lane's row and goes on to the index
// it holds; a marked entry leaves kMarkedPosition set in that lane's position (and its byte, which
// is not the chain's, in the row). Returns the steps taken, the last one included.
std::size_t StepLanes(const std::uint32_t* tt, std::uint8_t* stage, std::uint32_t* lanePosition,
                      std::size_t steps) {
    std::uint32_t position[kLanes];
    for (int j = 0; j < kLanes; ++j) position[j] = lanePosition[j];
    std::uint8_t* row = stage;
    const std::uint8_t* const stop = stage + steps;
    std::uint32_t any = 0;
    do {
        for (int j = 0; j < kLanes; ++j) {
            const std::uint32_t e = tt[position[j]];
            row[static_cast<std::size_t>(j) * kRowBytes] = static_cast<std::uint8_t>(e);
            position[j] = e >> 8;
            any |= e;
        }
        ++row;
    } while ((any & kMark) == 0 && row != stop);
    for (int j = 0; j < kLanes; ++j) lanePosition[j] = position[j];
    return static_cast<std::size_t>(row - stage);
}

// After a round of `steps` steps: lane j's bytes go to its chunk; its chain ends where it met a
// marked entry (the lane then takes the next chain), and its chunk, when full, is followed by a new
// one.
void SettleLane(Walk& walk, int j, std::size_t steps) {
    Lanes& lanes = walk.lanes;
    if (lanes.chain[j] < 0) {
        lanes.position[j] = walk.n;
        return;
    }
    const bool marked = (lanes.position[j] & kMarkedPosition) != 0;
    const std::size_t taken = marked ? steps - 1 : steps;
    std::memcpy(lanes.out[j], walk.stage + static_cast<std::size_t>(j) * kRowBytes, taken);
    lanes.out[j] += taken;
    if (marked) {
        const std::uint32_t chunk = lanes.chunk[j];
        walk.chunkFill[chunk] = static_cast<std::uint32_t>(
            lanes.out[j] - (walk.bytes + std::size_t{chunk} * kChunkBytes));
        walk.chunkNext[chunk] = kNone;
        walk.chains->next[lanes.chain[j]] = static_cast<std::uint32_t>(
            ChainLeadingTo(*walk.chains, lanes.position[j] & ~kMarkedPosition));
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
              .stage = memory.bytes + ChunkCount(memory.capacity) * kChunkBytes,
              .n = n,
              .chains = &chains};
    for (int c = 0; c < chains.count; ++c)
        chains.after[c] = (walk.tt[chains.starts[c]] & ~kMark) >> 8;
    for (int j = 0; j < kLanes; ++j) Launch(walk, j);
    while (walk.active > 0) {
        std::size_t steps = kRowBytes;
        for (int j = 0; j < kLanes; ++j) {
            if (walk.lanes.chain[j] < 0) continue;
            steps = std::min<std::size_t>(
                steps, static_cast<std::size_t>(walk.lanes.end[j] - walk.lanes.out[j]));
        }
        steps = StepLanes(walk.tt, walk.stage, walk.lanes.position, steps);
        for (int j = 0; j < kLanes; ++j) SettleLane(walk, j, steps);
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
    const std::size_t byteCount = ByteRegion(capacity);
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
    return (capacity + 1) * 4 + ByteRegion(capacity) + chunks * 12;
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
