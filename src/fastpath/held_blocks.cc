#include "fastpath/held_blocks.h"

#include "fastpath/budget.h"
#include "fastpath/placing.h"
#include "fastpath/trace.h"

namespace {

// Block `index` of the segment, handed to the caller's unit (its blocks stay until the join ends).
BlockUnit& BlockOf(SegmentWork& segment, std::size_t index) NO_THREAD_SAFETY_ANALYSIS {
    return segment.blocks[index];
}

// Gives the memory of `bytes` back, and their room to the budget.
void GiveBack(FastJoin& join, HeldBytes& bytes) {
    const std::size_t room = bytes.capacity;
    FreeHeld(bytes);
    join.heldRoom += room;
}

// Takes the block's bytes from `own`'s decoder into `bytes`, which has room for as many as were
// counted. True where they are exactly as many and the decoder's check of them passed.
bool TakeCounted(FastJoin& join, ThreadOwn& own, HeldBytes& bytes) {
    bzip2::Status status = bzip2::Status::kBlock;
    std::size_t taken = 0;
    while (status == bzip2::Status::kBlock && !Stopped(join)) {
        std::size_t n = 0;
        // Once as many as counted are out, a byte of room more tells whether the block ends there.
        status = taken < bytes.capacity
                     ? bzip2::Take(own.decoder, bytes.data + taken, bytes.capacity - taken, n)
                     : bzip2::Take(own.decoder, own.buffer.get(), 1, n);
        taken += n;
    }
    bytes.size = taken;
    return status == bzip2::Status::kBlockEnd && taken == bytes.capacity;
}

// Writes the held `bytes` of block `index` of segment `position` at `at` of its decompressed
// bytes, this thread counted among its writers, then gives them back and counts it out.
void WriteHeld(FastJoin& join, int position, std::size_t index, std::uint64_t at, HeldBytes& bytes)
    EXCLUDES(join.mutex) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    const Unit unit{UnitKind::kHeldBlock, position, index};
    const std::uint64_t writing = TraceClock();
    const std::size_t n = bytes.size;
    const Departure placed =
        Stopped(join) ? Departure::kNone : PlaceSegmentBytes(join, position, at, bytes.data, n);
    Trace(TracePhase::kWrite, unit, writing, n, true);
    GiveBack(join, bytes);
    const JoinLock lock(join);
    --segment.writers;
    join.changed.notify_all();
    if (placed != Departure::kNone) DepartHolding(join, placed);
}

}  // namespace

bool TakeRoomToHold(FastJoin& join, std::uint64_t size) {
    if (size == 0 || size > join.heldBudget) return false;
    const auto want = static_cast<std::size_t>(size);
    const std::size_t taken = TakeFromBudget(join.heldRoom, want);
    if (taken == want) return true;
    join.heldRoom += taken;
    return false;
}

bool HoldBlock(FastJoin& join, ThreadOwn& own, int position, std::size_t index,
               std::uint64_t size) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    BlockUnit& block = BlockOf(segment, index);
    HeldBytes bytes;
    if (!ReserveHeld(bytes, static_cast<std::size_t>(size))) {
        join.heldRoom += static_cast<std::size_t>(size);
        return false;
    }
    const std::uint64_t taking = TraceClock();
    const bool good = TakeCounted(join, own, bytes);
    Trace(TracePhase::kTake, {UnitKind::kBlock, position, index}, taking, bytes.size, true);
    JoinLock lock(join);
    if (Stopped(join) || !ByBlocks(segment.state) || block.state == BlockState::kDiscarded) {
        GiveBack(join, bytes);
        return true;
    }
    if (!good) {
        GiveBack(join, bytes);
        block.state = BlockState::kRefused;
        FallBackToLibbzip2(join, position, Departure::kBlockRefused);
        return true;
    }
    if (!Placed(block.state)) {
        MoveHeld(block.held, bytes);
        block.state = BlockState::kHeld;
        ++join.blocksHeld;
        NoteHeld(join);
        return true;
    }
    // The chain placed it while its bytes were taken: they go to their place from here.
    const std::uint64_t at = block.at;
    ++segment.writers;
    lock.Unlock();
    WriteHeld(join, position, index, at, bytes);
    return true;
}

bool NextHeldBlockUnit(FastJoin& join, Unit& unit) {
    for (int p = 0; p < kSegmentCount; ++p) {
        SegmentWork& segment = join.work[static_cast<std::size_t>(p)];
        if (segment.blocks == nullptr) continue;
        // The chain passes blocks in file order: those before `nextBlock` wait for nothing more.
        for (; segment.heldFrom < segment.blockCount; ++segment.heldFrom) {
            BlockUnit& block = segment.blocks[segment.heldFrom];
            if (block.state == BlockState::kHeldPlaced) {
                block.state = BlockState::kSizedPlaced;
                unit = {UnitKind::kHeldBlock, p, segment.heldFrom++};
                return true;
            }
            if (segment.heldFrom >= segment.chain.nextBlock) break;
        }
    }
    return false;
}

void RunHeldBlock(FastJoin& join, int position, std::size_t index) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    HeldBytes bytes;
    std::uint64_t at = 0;
    {
        const JoinLock lock(join);
        BlockUnit& block = segment.blocks[index];
        MoveHeld(bytes, block.held);
        if (Stopped(join) || !ByBlocks(segment.state)) {
            GiveBack(join, bytes);
            return;
        }
        at = block.at;
        ++segment.writers;
    }
    WriteHeld(join, position, index, at, bytes);
}

void LetGoHeld(FastJoin& join, BlockUnit& block) { GiveBack(join, block.held); }
