#include "fastpath/blocks.h"

#include <algorithm>
#include <new>

#include "bzip2/framing.h"
#include "fastpath/budget.h"
#include "fastpath/scan.h"
#include "fastpath/trace.h"
#include "image/sinks.h"

namespace {

const Magic* Magics(const SegmentWork& segment) REQUIRES(joinSegments) {
    return reinterpret_cast<const Magic*>(segment.markers.data);
}

std::uint64_t ResumeBit(const SegmentWork& segment) {
    return segment.resume.byte * 8 + segment.resume.bit;
}

// Block `index` of the segment, handed out to the caller: the blocks were made before it was
// handed out, and stay until the join ends.
BlockUnit& HandedOut(SegmentWork& segment, std::size_t index) NO_THREAD_SAFETY_ANALYSIS {
    return segment.blocks[index];
}

// Marks block `index` of the segment as no block of its chain.
void Discard(SegmentWork& segment, std::size_t index) REQUIRES(joinSegments) {
    segment.blocks[index].state = BlockUnit::State::kDiscarded;
}

// What the chain may know of `block`.
BlockFacts FactsOf(const BlockUnit& block) REQUIRES(joinSegments) {
    BlockFacts facts;
    facts.level = block.level;
    if (block.state == BlockUnit::State::kRefused) facts.known = BlockFacts::Known::kRefused;
    if (block.state != BlockUnit::State::kSized) return facts;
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
    if (!segment.started || segment.blocks == nullptr || segment.mode != SegmentMode::kBlocks ||
        chain.done || Stopped(join)) {
        return;
    }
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
                segment.blocks[step.block].reached = true;
                segment.blocks[step.block].at = step.at;
                join.changed.notify_all();
                break;
            case ChainStep::Kind::kPassOver:
                if (step.isBlock) Discard(segment, step.block);
                ++join.magicsPassedOver;
                break;
            case ChainStep::Kind::kStreamEnd:
                break;
            case ChainStep::Kind::kWait:
                return;
            case ChainStep::Kind::kDone:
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

Departure WriteImageBytes(FastJoin& join, int position, std::uint64_t at,
                          const unsigned char* bytes, std::size_t n) {
    const std::uint64_t start = join.header->facts.headerLength[static_cast<std::size_t>(position)];
    const auto bandBytes = static_cast<std::uint64_t>(join.band.bandBytes);
    if (n == 0 || at + n <= start) return Departure::kNone;
    if (at + n - start > bandBytes) return Departure::kBeyondBand;
    const std::uint64_t skip = at < start ? start - at : 0;
    const off_t place = join.imageStart + static_cast<off_t>(position) * join.band.bandBytes +
                        static_cast<off_t>(at + skip - start);
    return WriteAt(join.output, bytes + skip, n - static_cast<std::size_t>(skip), place)
               ? Departure::kNone
               : Departure::kWriteFailed;
}

void CreateBlockUnits(FastJoin& join, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    if (segment.mode != SegmentMode::kBlocks || segment.blocks != nullptr) return;
    const Magic* markers = Magics(segment);
    const std::uint64_t from = segment.headerRead ? ResumeBit(segment) : 0;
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
    // The first block right behind the file's stream header is the one the header stage decodes.
    constexpr std::uint64_t kFirstBlockBit = bzip2::StreamHeaderEndBit(0);
    if (!segment.headerRead && count > 0 && segment.blocks[0].bit == kFirstBlockBit) {
        segment.firstBlockKept = true;
        segment.dispatched = 1;
    }
    join.changed.notify_all();
}

void StartChainBehindHeader(FastJoin& join, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    if (segment.mode != SegmentMode::kBlocks || segment.blocks == nullptr) return;
    std::size_t block = 0;
    segment.chain.next =
        FirstMagicFrom(Magics(segment), segment.markerCount, ResumeBit(segment), block);
    for (std::size_t i = 0; i < block; ++i) Discard(segment, i);
    segment.chain.nextBlock = block;
    // The header stage left the file at its first block's start (the rest of that block beyond
    // the budget): the block is decoded once more, as the chain's first.
    if (segment.firstBlockKept && block == 0 && segment.blockCount > 0) {
        Push(join.next, {UnitKind::kBlock, position, 0});
    }
    join.changed.notify_all();
}

bool NextBlockUnit(FastJoin& join, Unit& unit) {
    int chosen = -1;
    for (int p = 0; p < kSegmentCount; ++p) {
        SegmentWork& segment = join.work[static_cast<std::size_t>(p)];
        if (segment.mode != SegmentMode::kBlocks || segment.blocks == nullptr) continue;
        // Blocks that the chain already found to be none are passed over.
        while (segment.dispatched < segment.blockCount &&
               segment.blocks[segment.dispatched].state == BlockUnit::State::kDiscarded) {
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

void RunStartBand(FastJoin& join, ThreadOwn&, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    {
        const JoinLock lock(join);
        if (segment.mode != SegmentMode::kBlocks) return;
        ++segment.writers;
    }
    // The image bytes among the records, when the band starts there, then those of the rest of
    // the block that ended them (not the part of a block that is decoded again with the others).
    const std::uint64_t start = join.header->facts.headerLength[static_cast<std::size_t>(position)];
    const std::uint64_t records = segment.records.length;
    Departure written = Departure::kNone;
    if (start < records && start < segment.resumeAt) {
        written = !segment.records.kept
                      ? Departure::kRecordsNotKept
                      : WriteImageBytes(
                            join, position, start, segment.records.bytes.data + start,
                            static_cast<std::size_t>(std::min(records, segment.resumeAt) - start));
    }
    if (written == Departure::kNone) {
        written = WriteImageBytes(join, position, records, segment.rest.data, segment.rest.size);
    }
    if (written != Departure::kNone) Depart(join, written);
    join.heldRoom += segment.rest.size;
    FreeHeld(segment.rest);

    // Where the header stage left the file between streams, the next stream's header.
    const int headerLevel =
        segment.resume.level == 0 ? LevelAt(segment.descriptor, ResumeBit(segment) / 8) : 0;
    const JoinLock lock(join);
    --segment.writers;
    segment.started = true;
    StartChain(segment.chain, ResumeBit(segment), segment.resume.level, segment.resume.combinedCrc,
               segment.resumeAt, headerLevel);
    AdvanceChain(join, position);
    join.changed.notify_all();
}

void RunBlock(FastJoin& join, ThreadOwn& own, int position, std::size_t index) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    BlockUnit& block = HandedOut(segment, index);
    bzip2::Source source;
    source.fd = segment.descriptor;
    bzip2::Position from;
    from.byte = block.bit / 8;
    from.bit = static_cast<unsigned>(block.bit % 8);
    from.level = block.level;
    const Unit unit{UnitKind::kBlock, position, index};
    const std::uint64_t decoding = TraceClock();
    bzip2::Start(own.decoder, source, from);
    const bool decoded = block.level > 0 && bzip2::NextBlock(own.decoder) == bzip2::Status::kBlock;
    Trace(TracePhase::kDecode, unit, decoding);

    // The block's size, counted before its bytes are taken, lets the chain go on to those behind
    // it at once. Where its place is known and no block behind it is decoded yet, no one waits
    // for it: the bytes taken count it.
    bool sizedFirst = false;
    {
        JoinLock lock(join);
        if (segment.mode != SegmentMode::kBlocks || block.state == BlockUnit::State::kDiscarded ||
            Stopped(join)) {
            return;
        }
        if (!decoded) {
            block.state = BlockUnit::State::kRefused;
            AdvanceChain(join, position);
            return;
        }
        block.crc = bzip2::BlockCrc(own.decoder);
        block.endBit = bzip2::BlockEndBit(own.decoder);
        block.state = BlockUnit::State::kOut;
        ++join.blocksDecoded;
        sizedFirst = !block.reached || segment.dispatched > index + 1 || kTraced;
    }
    if (sizedFirst) {
        const std::uint64_t counting = TraceClock();
        const std::uint64_t size = bzip2::BlockSize(own.decoder);
        Trace(TracePhase::kCount, unit, counting);
        const JoinLock lock(join);
        if (segment.mode != SegmentMode::kBlocks || block.state == BlockUnit::State::kDiscarded) {
            return;
        }
        block.size = size;
        block.state = BlockUnit::State::kSized;
        AdvanceChain(join, position);
    }
    std::uint64_t at = 0;
    {
        // Its place is known once the chain reaches it: when the blocks before it are sized.
        const std::uint64_t waiting = TraceWall();
        JoinLock lock(join);
        while (!block.reached && block.state != BlockUnit::State::kDiscarded &&
               segment.mode == SegmentMode::kBlocks && !Stopped(join)) {
            lock.Wait(join.changed);
        }
        Trace(TracePhase::kWait, unit, waiting);
        if (!block.reached || block.state == BlockUnit::State::kDiscarded ||
            segment.mode != SegmentMode::kBlocks || Stopped(join)) {
            return;
        }
        at = block.at;
        ++segment.writers;
    }

    const std::uint64_t taking = TraceClock();
    std::uint64_t writing = 0;  // CPU time of the writes among it
    std::uint64_t taken = 0;
    bool refused = false;
    for (;;) {
        if (Stopped(join)) break;
        std::size_t n = 0;
        const bzip2::Status status =
            bzip2::Take(own.decoder, own.buffer.get(), kThreadBufferBytes, n);
        const std::uint64_t since = TraceClock();
        const Departure written = WriteImageBytes(join, position, at + taken, own.buffer.get(), n);
        writing += TraceClock() - since;
        if (written != Departure::kNone) {
            Depart(join, written);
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

    const JoinLock lock(join);
    --segment.writers;
    join.changed.notify_all();
    if (Stopped(join) || segment.mode != SegmentMode::kBlocks) return;
    if (refused || (sizedFirst && taken != block.size)) {
        // Its bytes, or some of them, are not libbzip2's: the segment is joined by libbzip2, which
        // writes its whole band once this thread is done.
        block.state = BlockUnit::State::kRefused;
        FallBackToLibbzip2(join, position, Departure::kBlockRefused);
        return;
    }
    if (!sizedFirst) {
        block.size = taken;
        block.state = BlockUnit::State::kSized;
        AdvanceChain(join, position);
    }
}
