#include "fastpath/blocks.h"

#include <algorithm>
#include <new>

#include "bzip2/framing.h"
#include "fastpath/budget.h"
#include "fastpath/held_blocks.h"
#include "fastpath/placing.h"
#include "fastpath/scan.h"
#include "fastpath/schedule.h"
#include "fastpath/trace.h"

namespace {

const Magic* Magics(const SegmentWork& segment) REQUIRES(joinSegments) {
    return reinterpret_cast<const Magic*>(segment.markers.data);
}

std::uint64_t ResumeBit(const SegmentWork& segment) {
    return segment.resume.byte * 8 + segment.resume.bit;
}

// Whether the segment's first block lies right behind the file's stream header: the block that
// the header stage decodes, kept back where the blocks are made before the header is read.
bool FirstBlockKept(const SegmentWork& segment) REQUIRES(joinSegments) {
    return segment.blockCount > 0 && segment.blocks[0].bit == bzip2::StreamHeaderEndBit(0);
}

// Block `index` of the segment, handed out to the caller: the blocks were made before it was
// handed out, and stay until the join ends.
BlockUnit& HandedOut(SegmentWork& segment, std::size_t index) NO_THREAD_SAFETY_ANALYSIS {
    return segment.blocks[index];
}

// Marks block `index` of the segment as no block of its chain, letting go of its bytes if held.
void Discard(FastJoin& join, SegmentWork& segment, std::size_t index)
    REQUIRES(join.mutex, joinSegments) {
    LetGoHeld(join, segment.blocks[index]);
    segment.blocks[index].state = BlockState::kDiscarded;
}

// What the chain may know of `block`.
BlockFacts FactsOf(const BlockUnit& block) REQUIRES(joinSegments) {
    BlockFacts facts;
    facts.level = block.level;
    if (block.state == BlockState::kRefused) facts.known = BlockFacts::Known::kRefused;
    if (!Sized(block.state)) return facts;
    facts.known = BlockFacts::Known::kSized;
    facts.crc = block.crc;
    facts.endBit = block.endBit;
    facts.size = block.size;
    return facts;
}

}  // namespace

void AdvanceChain(FastJoin& join, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    Chain& chain = segment.chain;
    if (segment.state != SegmentState::kStarted || Stopped(join)) return;
    ChainFile file;
    file.magics = Magics(segment);
    file.count = segment.markerCount;
    file.fileBytes = segment.fileSize;
    file.bandStart = join.header->facts.headerLength[static_cast<std::size_t>(position)];
    file.bandBytes = static_cast<std::uint64_t>(join.band.bandBytes);
    for (;;) {
        const BlockFacts facts = chain.nextBlock < segment.blockCount
                                     ? FactsOf(segment.blocks[chain.nextBlock])
                                     : BlockFacts{};
        const ChainStep step = NextStep(chain, file, facts);
        switch (step.kind) {
            case ChainStep::Kind::kPlace:
                segment.blocks[step.block].state = WithPlace(segment.blocks[step.block].state);
                segment.blocks[step.block].at = step.at;
                join.changed.notify_all();
                break;
            case ChainStep::Kind::kPassOver:
                if (step.isBlock) Discard(join, segment, step.block);
                ++join.magicsPassedOver;
                break;
            case ChainStep::Kind::kStreamEnd:
                // The chain stands behind the stream's padding: where the next one starts.
                if (segment.storing) {
                    cache::AddStreamEnd(segment.entry, {chain.at, (chain.bit + 7) / 8});
                }
                break;
            case ChainStep::Kind::kWait:
                return;
            case ChainStep::Kind::kDone:
                segment.state = SegmentState::kChained;
                join.changed.notify_all();
                return;
            case ChainStep::Kind::kLibbzip2:
                FallBackToLibbzip2(join, position, step.why);
                return;
            case ChainStep::Kind::kDepart:
                DepartHolding(join, step.why);
                return;
        }
    }
}

void CreateBlockUnits(FastJoin& join, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    const bool headerRead = segment.state == SegmentState::kHeaderRead;
    if ((!headerRead && segment.state != SegmentState::kReading) || segment.blocks != nullptr) {
        return;
    }
    const Magic* markers = Magics(segment);
    const std::uint64_t from = headerRead ? ResumeBit(segment) : 0;
    std::size_t before = 0;
    const std::size_t first = FirstMagicFrom(markers, segment.markerCount, from, before);
    std::size_t count = 0;
    for (std::size_t i = first; i < segment.markerCount; ++i) count += markers[i].end ? 0 : 1;
    segment.blocks.reset(new (std::nothrow) BlockUnit[count + 1]);
    if (segment.blocks == nullptr) {
        DepartHolding(join, Departure::kNoMemory);
        return;
    }
    std::size_t block = 0;
    for (std::size_t i = first; i < segment.markerCount; ++i) {
        if (markers[i].end) continue;
        segment.blocks[block].bit = markers[i].bit;
        segment.blocks[block].level = markers[i].level;
        ++block;
    }
    segment.blockCount = count;
    segment.chain.next = first;
    segment.state = headerRead ? SegmentState::kReady : SegmentState::kScanned;
    // The header stage decodes the file's first block: it is kept back until the header is read.
    if (!headerRead && FirstBlockKept(segment)) segment.dispatched = 1;
    join.changed.notify_all();
}

void StartChainBehindHeader(FastJoin& join, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    if (segment.state != SegmentState::kScanned) return;
    segment.state = SegmentState::kReady;
    std::size_t block = 0;
    segment.chain.next =
        FirstMagicFrom(Magics(segment), segment.markerCount, ResumeBit(segment), block);
    for (std::size_t i = 0; i < block; ++i) Discard(join, segment, i);
    segment.chain.nextBlock = block;
    // The header stage left the file at its first block's start (the rest of that block beyond
    // the budget): the block is decoded once more, as the chain's first.
    if (FirstBlockKept(segment) && block == 0) {
        Push(join.next, {UnitKind::kBlock, position, 0});
    }
    join.changed.notify_all();
}

bool NextBlockUnit(FastJoin& join, Unit& unit) {
    int chosen = -1;
    for (int p = 0; p < kSegmentCount; ++p) {
        SegmentWork& segment = join.work[static_cast<std::size_t>(p)];
        if (!ByBlocks(segment.state) || segment.blocks == nullptr) continue;
        // Blocks that the chain already found to be none are passed over.
        while (segment.dispatched < segment.blockCount &&
               segment.blocks[segment.dispatched].state == BlockState::kDiscarded) {
            ++segment.dispatched;
        }
        if (segment.dispatched == segment.blockCount) continue;
        if (chosen < 0 ||
            segment.dispatched < join.work[static_cast<std::size_t>(chosen)].dispatched) {
            chosen = p;
        }
    }
    if (chosen < 0) return false;
    unit = {UnitKind::kBlock, chosen, join.work[static_cast<std::size_t>(chosen)].dispatched++};
    return true;
}

namespace {

// The steps of a block's unit, each with the unit it serves.
struct BlockRun {
    FastJoin& join;
    ThreadOwn& own;
    int position;
    std::size_t index;
    SegmentWork& segment;
    BlockUnit& block;
};

// Whether the block's unit has nothing more to do: its segment went to libbzip2, the block is
// none of the chain, or the join stopped.
bool Dropped(const BlockRun& run) REQUIRES(joinSegments) {
    return !ByBlocks(run.segment.state) || run.block.state == BlockState::kDiscarded ||
           Stopped(run.join);
}

// Decodes the block into the thread's decoder, up to its end. False where our decoder refuses it.
bool Decode(BlockRun& run) EXCLUDES(run.join.mutex) {
    bzip2::Source source;
    source.fd = run.segment.descriptor;
    bzip2::Position from;
    from.byte = run.block.bit / 8;
    from.bit = static_cast<unsigned>(run.block.bit % 8);
    from.level = run.block.level;
    const std::uint64_t decoding = TraceClock();
    bzip2::Start(run.own.decoder, source, from);
    const bool decoded =
        run.block.level > 0 && bzip2::NextBlock(run.own.decoder) == bzip2::Status::kBlock;
    Trace(TracePhase::kDecode, {UnitKind::kBlock, run.position, run.index}, decoding);
    return decoded;
}

enum class Next { kCountFirst, kTakeToCount, kNothing };

// Tells the chain what decoding gave: refused, or decoded (its CRC and end). Its size is counted
// first, before its bytes are taken, so that the chain goes on to those behind it at once, unless
// its place is known and no block behind it is handed out yet: then no one waits for it, and the
// bytes taken count it.
Next ReportDecoded(BlockRun& run, bool decoded) EXCLUDES(run.join.mutex) {
    const JoinLock lock(run.join);
    if (Dropped(run)) return Next::kNothing;
    if (!decoded) {
        run.block.state = BlockState::kRefused;
        AdvanceChain(run.join, run.position);
        return Next::kNothing;
    }
    run.block.crc = bzip2::BlockCrc(run.own.decoder);
    run.block.endBit = bzip2::BlockEndBit(run.own.decoder);
    run.block.state = AsDecoded(run.block.state);
    ++run.join.blocksDecoded;
    const bool countFirst =
        !Placed(run.block.state) || run.segment.dispatched > run.index + 1 || kTraced;
    return countFirst ? Next::kCountFirst : Next::kTakeToCount;
}

// Counts the block's size from the decoder, without taking its bytes, and tells the chain. False
// where the unit has nothing more to do.
bool CountSize(BlockRun& run) EXCLUDES(run.join.mutex) {
    const std::uint64_t counting = TraceClock();
    const std::uint64_t size = bzip2::BlockSize(run.own.decoder);
    Trace(TracePhase::kCount, {UnitKind::kBlock, run.position, run.index}, counting);
    const JoinLock lock(run.join);
    if (!ByBlocks(run.segment.state) || run.block.state == BlockState::kDiscarded) return false;
    run.block.size = size;
    run.block.state = AsSized(run.block.state);
    AdvanceChain(run.join, run.position);
    return true;
}

enum class Place { kKnown, kHold, kNothing };

// Waits until the chain has given the block its place (once the blocks before it are sized), and
// counts this thread among the segment's writers (kKnown). Where `mayHold` (its size is counted)
// and the budget has room for its bytes, it does not wait: the room is taken and its bytes are
// to be held (kHold, `size` set). Else, while it waits, it runs the units that need no decoder
// (RunWhileWaiting). kNothing where the unit has nothing more to do.
Place WaitForPlace(BlockRun& run, bool mayHold, std::uint64_t& at, std::uint64_t& size)
    EXCLUDES(run.join.mutex) {
    JoinLock lock(run.join);
    bool hold = false;
    WaitRunning(run.join, run.own, lock, {UnitKind::kBlock, run.position, run.index},
                [&]() REQUIRES(run.join.mutex, joinSegments) {
                    if (Placed(run.block.state) || Dropped(run)) return true;
                    hold = mayHold && TakeRoomToHold(run.join, run.block.size);
                    return hold;
                });
    if (hold) {
        size = run.block.size;
        return Place::kHold;
    }
    if (!Placed(run.block.state) || Dropped(run)) return Place::kNothing;
    at = run.block.at;
    ++run.segment.writers;
    return Place::kKnown;
}

// Takes the block's bytes from the decoder to their place, `at` on in the segment's decompressed
// bytes, and returns how many there were; `refused` where our decoder's check fails. Departs
// where a write fails.
std::uint64_t Emit(BlockRun& run, std::uint64_t at, bool& refused) EXCLUDES(run.join.mutex) {
    const Unit unit{UnitKind::kBlock, run.position, run.index};
    const std::uint64_t taking = TraceClock();
    std::uint64_t writing = 0;  // CPU time of the writes among it
    std::uint64_t taken = 0;
    refused = false;
    unsigned char* const buffer = run.own.buffer.get();
    while (!Stopped(run.join)) {
        std::size_t n = 0;
        const bzip2::Status status = bzip2::Take(run.own.decoder, buffer, kThreadBufferBytes, n);
        const std::uint64_t since = TraceClock();
        const Departure placed = PlaceSegmentBytes(run.join, run.position, at + taken, buffer, n);
        writing += TraceClock() - since;
        if (placed != Departure::kNone) {
            Depart(run.join, placed);
            break;
        }
        taken += n;
        if (status == bzip2::Status::kBlockEnd) break;
        if (status != bzip2::Status::kBlock) {
            refused = true;
            break;
        }
    }
    Trace(TracePhase::kTake, unit, taking, taken);
    Trace(TracePhase::kWrite, unit, TraceClock() - writing, taken);
    return taken;
}

// Once the bytes are taken: where some are not libbzip2's (refused, or not as many as counted),
// the segment goes to libbzip2, which writes its whole band once this thread is done; where they
// counted the block, the chain learns its size.
void Finish(BlockRun& run, Next next, std::uint64_t taken, bool refused) EXCLUDES(run.join.mutex) {
    const JoinLock lock(run.join);
    --run.segment.writers;
    run.join.changed.notify_all();
    if (Stopped(run.join) || !ByBlocks(run.segment.state)) return;
    if (refused || (next == Next::kCountFirst && taken != run.block.size)) {
        run.block.state = BlockState::kRefused;
        FallBackToLibbzip2(run.join, run.position, Departure::kBlockRefused);
        return;
    }
    if (next == Next::kTakeToCount) {
        run.block.size = taken;
        run.block.state = AsSized(run.block.state);
        AdvanceChain(run.join, run.position);
    }
}

}  // namespace

void RunBlock(FastJoin& join, ThreadOwn& own, int position, std::size_t index) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    BlockRun run{join, own, position, index, segment, HandedOut(segment, index)};
    const Next next = ReportDecoded(run, Decode(run));
    if (next == Next::kNothing || (next == Next::kCountFirst && !CountSize(run))) return;
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    Place place = WaitForPlace(run, next == Next::kCountFirst, at, size);
    // Where the memory to hold it cannot be had, the block waits in the decoder all the same.
    if (place == Place::kHold && HoldBlock(join, own, position, index, size)) return;
    if (place == Place::kHold) place = WaitForPlace(run, false, at, size);
    if (place == Place::kNothing) return;
    bool refused = false;
    const std::uint64_t taken = Emit(run, at, refused);
    Finish(run, next, taken, refused);
}
