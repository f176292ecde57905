/*
 * Walks the magics of one segment file in bit order and checks that its blocks and streams join
 * without a gap, from the facts of each decoded block. AssignLevels works from the magics alone,
 * before any block is decoded, while FirstMagicFrom and StartChain set where the walk begins.
 * NextStep then returns one step a call and keeps its standing in the Chain, so a wait is resumed
 * by calling again with newer facts. Nothing here locks, so calls on one Chain must not overlap.
 */
#include "fastpath/chain.h"

#include "bzip2/crc.h"
#include "bzip2/framing.h"

void AssignLevels(Magic* magics, std::size_t count, int firstLevel) {
    int level = firstLevel;
    for (std::size_t i = 0; i < count; ++i) {
        if (!magics[i].end) {
            magics[i].level = static_cast<std::uint8_t>(level);
            continue;
        }
        const int nextLevel = magics[i].level;
        // Only the next entry is looked at, so the magics must be in increasing order. For an end
        // magic at bit 300 the record ends before byte 48, and a stream header there would end at
        // bit 416; if the next magic is at 1032, the level stays.
        const bool followed =
            nextLevel > 0 && i + 1 < count &&
            magics[i + 1].bit == bzip2::StreamHeaderEndBit(bzip2::StreamEndByte(magics[i].bit));
        if (followed) level = nextLevel;
    }
}

std::size_t FirstMagicFrom(const Magic* magics, std::size_t count, std::uint64_t bit,
                           std::size_t& blocksBefore) {
    std::size_t first = 0;
    blocksBefore = 0;
    for (; first < count && magics[first].bit < bit; ++first)
        blocksBefore += magics[first].end ? 0 : 1;
    return first;
}

// Leaves `firstStream`, `placed` and `done` as they were, too.
void StartChain(Chain& chain, std::uint64_t bit, int level, std::uint32_t crc, std::uint64_t at,
                int headerLevel) {
    chain.bit = bit;
    chain.level = level;
    chain.headerLevel = level == 0 ? headerLevel : 0;
    chain.crc = crc;
    chain.at = at;
}

namespace {

ChainStep Leave(ChainStep::Kind kind, Departure why) {
    ChainStep step;
    step.kind = kind;
    step.why = why;
    return step;
}

}  // namespace

ChainStep NextStep(Chain& chain, const ChainFile& file, const BlockFacts& block) {
    using Kind = ChainStep::Kind;
    if (chain.done) return Leave(Kind::kDone, Departure::kNone);
    const std::uint64_t start = file.bandStart;
    for (;;) {
        if (chain.level == 0) {
            if (chain.bit / 8 == file.fileBytes) {
                // Every stream ended with the file: the band must be whole.
                if (chain.at < start || chain.at - start != file.bandBytes) {
                    // With start 10 and `at` 100 there are 90 bytes: short of a band of 91, beyond
                    // one of 89. An `at` below start is tested apart, since the unsigned
                    // subtraction would wrap.
                    return Leave(Kind::kDepart,
                                 chain.at > start && chain.at - start > file.bandBytes
                                     ? Departure::kBeyondBand
                                     : Departure::kShortBand);
                }
                chain.done = true;
                return Leave(Kind::kDone, Departure::kNone);
            }
            if (chain.headerLevel == 0) return Leave(Kind::kLibbzip2, Departure::kNoStreamHeader);
            chain.level = chain.headerLevel;
            chain.headerLevel = 0;
            chain.crc = 0;
            chain.bit += bzip2::kStreamHeaderBits;
            continue;
        }
        // A magic before the place of the next one lies inside a block already passed.
        if (chain.next < file.count && file.magics[chain.next].bit < chain.bit) {
            ChainStep step;
            step.kind = Kind::kPassOver;
            step.magic = chain.next;
            step.isBlock = !file.magics[chain.next].end;
            // A block passed over uses up its index, so that `nextBlock` keeps to the file order.
            if (step.isBlock) step.block = chain.nextBlock++;
            ++chain.next;
            return step;
        }
        if (chain.next == file.count || file.magics[chain.next].bit != chain.bit) {
            return Leave(Kind::kLibbzip2, Departure::kNoMagic);
        }
        const Magic& magic = file.magics[chain.next];
        if (magic.end) {
            if (!magic.wholeEnd || magic.crc != chain.crc) {
                return Leave(Kind::kLibbzip2, Departure::kBadStreamEnd);
            }
            const std::uint64_t nextByte = bzip2::StreamEndByte(chain.bit);
            // The image data must start within the first stream, and no stream may follow a
            // whole band: where they do not, libbzip2's reader decides what is read.
            if (chain.firstStream && start > chain.at) {
                return Leave(Kind::kLibbzip2, Departure::kHeaderBeyondStream);
            }
            // A stream that ends with the file is let through even when it is too long; the check
            // at the file's end then departs.
            if (nextByte != file.fileBytes && chain.at - start >= file.bandBytes) {
                return Leave(Kind::kLibbzip2, Departure::kStreamBehindBand);
            }
            chain.firstStream = false;
            chain.bit = nextByte * 8;
            chain.level = 0;
            chain.headerLevel = magic.level;
            ++chain.next;
            return Leave(Kind::kStreamEnd, Departure::kNone);
        }
        if (!chain.placed) {
            // The place is told before `block` is read, so a block can learn it while it is still
            // being decoded.
            chain.placed = true;
            ChainStep step;
            step.kind = Kind::kPlace;
            step.block = chain.nextBlock;
            step.at = chain.at;
            return step;
        }
        if (block.known == BlockFacts::Known::kRefused) {
            return Leave(Kind::kLibbzip2, Departure::kBlockRefused);
        }
        // Compared before the wait, so that a block decoded with another level fails without being
        // waited for.
        if (block.level != chain.level) return Leave(Kind::kLibbzip2, Departure::kLevelMismatch);
        if (block.known != BlockFacts::Known::kSized) {
            ChainStep step = Leave(Kind::kWait, Departure::kNone);
            step.block = chain.nextBlock;
            return step;
        }
        chain.crc = bzip2::CombineCrc(chain.crc, block.crc);
        chain.at += block.size;
        chain.bit = block.endBit;
        // `block` still describes the block just taken; with `placed` cleared, the loop returns a
        // step before reading it again.
        chain.placed = false;
        ++chain.next;
        ++chain.nextBlock;
    }
}
