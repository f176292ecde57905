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

// The state of the walk: the chains and their chunks.
struct Chains {
    int count = 0;
    std::uint32_t starts[kChains];  // ascending; chain c starts at starts[c]
    std::uint32_t firstChunk[kChains];
    std::uint32_t next[kChains];  // the chain that follows chain c in the output
};

int ChainAt(const Chains& chains, std::uint32_t index) {
    return static_cast<int>(std::lower_bound(chains.starts, chains.starts + chains.count, index) -
                            chains.starts);
}

}  // namespace

bool ReserveBwt(BwtMemory& memory, std::size_t capacity) {
    if (capacity <= memory.capacity) return true;
    memory.capacity = 0;
    const std::size_t chunks = ChunkCount(capacity);
    if (!Allocate(memory.vector, capacity + 1) ||
        !Allocate(memory.bytes, std::max(chunks * kChunkBytes, capacity + kBytesSlack)) ||
        !Allocate(memory.chunkNext, chunks) || !Allocate(memory.chunkFill, chunks) ||
        !Allocate(memory.order, chunks)) {
        return false;
    }
    memory.capacity = capacity;
    return true;
}

std::size_t BwtMemoryBytes(const BwtMemory& memory) {
    if (memory.capacity == 0) return 0;
    const std::size_t chunks = ChunkCount(memory.capacity);
    return (memory.capacity + 1) * 4 +
           std::max(chunks * kChunkBytes, memory.capacity + kBytesSlack) + chunks * 12;
}

bool InverseBwt(BwtMemory& memory, const Block& block) {
    const std::size_t n = block.size;
    std::uint32_t* tt = memory.vector.get();
    std::uint8_t* bytes = memory.bytes.get();

    std::uint32_t next[256];
    std::uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        next[c] = sum;
        sum += block.counts[c];
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = bytes[i];
        tt[next[c]++] = static_cast<std::uint32_t>(i) << 8 | c;
    }
    tt[n] = static_cast<std::uint32_t>(n) << 8;  // idle lanes circle here

    // Chain starts: origPtr and points spread over the positions, each marked in T.
    Chains chains;
    const int wanted = static_cast<int>(std::min<std::size_t>(kChains, n / (4 * kChunkBytes) + 1));
    chains.starts[chains.count++] = block.origPtr;
    for (int k = 1; k < wanted; ++k) {
        const auto start = static_cast<std::uint32_t>(n * static_cast<std::size_t>(k) /
                                                      static_cast<std::size_t>(wanted));
        if (start != block.origPtr) chains.starts[chains.count++] = start;
    }
    std::sort(chains.starts, chains.starts + chains.count);
    for (int c = 0; c < chains.count; ++c) tt[chains.starts[c]] |= kMark;

    // Each lane walks one chain at a time until it reaches a marked entry (the start of a chain,
    // its own included), writing its bytes to chunks of its own; idle lanes circle on the sentinel
    // and write to a chunk of their own.
    std::uint32_t* chunkNext = memory.chunkNext.get();
    std::uint32_t* chunkFill = memory.chunkFill.get();
    std::uint8_t* const idle = bytes + (ChunkCount(memory.capacity) - 1) * kChunkBytes;
    std::uint32_t chunksUsed = 0;
    int launched = 0;
    int active = 0;
    std::uint32_t position[kLanes];
    std::uint8_t* out[kLanes];
    std::uint8_t* end[kLanes];
    int chain[kLanes];
    std::uint32_t chunk[kLanes];
    auto openChunk = [&](int j) {
        chunk[j] = chunksUsed++;
        out[j] = bytes + std::size_t{chunk[j]} * kChunkBytes;
        end[j] = out[j] + kChunkBytes;
    };
    auto launch = [&](int j) {
        if (launched == chains.count) {
            chain[j] = -1;
            position[j] = static_cast<std::uint32_t>(n);
            out[j] = idle;
            end[j] = idle + kChunkBytes;
            return;
        }
        chain[j] = launched++;
        ++active;
        openChunk(j);
        chains.firstChunk[chain[j]] = chunk[j];
        const std::uint32_t entry = tt[chains.starts[chain[j]]] & ~kMark;
        *out[j]++ = static_cast<std::uint8_t>(entry);
        position[j] = entry >> 8;
    };
    for (int j = 0; j < kLanes; ++j) launch(j);

    while (active > 0) {
        std::size_t steps = kChunkBytes;
        for (int j = 0; j < kLanes; ++j) {
            steps = std::min<std::size_t>(steps, static_cast<std::size_t>(end[j] - out[j]));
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
            out[j] += s;
            if (chain[j] < 0) {
                out[j] = idle;
                continue;
            }
            const std::uint32_t entry = tt[position[j]];
            if ((entry & kMark) != 0) {
                chunkFill[chunk[j]] = static_cast<std::uint32_t>(
                    out[j] - (bytes + std::size_t{chunk[j]} * kChunkBytes));
                chunkNext[chunk[j]] = kNone;
                chains.next[chain[j]] = static_cast<std::uint32_t>(ChainAt(chains, position[j]));
                --active;
                launch(j);
            } else if (out[j] == end[j]) {
                const std::uint32_t full = chunk[j];
                chunkFill[full] = kChunkBytes;
                openChunk(j);
                chunkNext[full] = chunk[j];
            }
        }
    }

    // The chains in output order, from the one at origPtr: all of them, once each, and n bytes.
    std::uint32_t* order = memory.order.get();
    bool seen[kChains] = {};
    std::size_t total = 0;
    std::size_t pieces = 0;
    std::uint32_t c = static_cast<std::uint32_t>(ChainAt(chains, block.origPtr));
    for (int k = 0; k < chains.count; ++k) {
        if (seen[c]) return false;
        seen[c] = true;
        for (std::uint32_t piece = chains.firstChunk[c]; piece != kNone; piece = chunkNext[piece]) {
            order[pieces++] = piece;
            total += chunkFill[piece];
        }
        c = chains.next[c];
    }
    memory.chunks = pieces;
    return total == n;
}

}  // namespace bzip2
