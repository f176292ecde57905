// The chain of a segment's blocks: which magics are its blocks and streams, and each block's place.
//
// A pure unit: no thread, lock, file or decoder. The scan gives it every magic of a segment file
// (with what the file holds behind each end magic); whoever decodes the blocks tells it, as they
// come, what each block turned out to be. NextStep then answers what comes next, one step at a
// time: block k starts at offset x of the segment's decompressed bytes, wait until block k is
// sized, a stream ended, the segment is done, or it goes to libbzip2 (or the join departs) for a
// reason. A block counts only where the block before it, decoded, ended (so that a magic inside
// another block's compressed bits is passed over), each stream's combined CRC must match its
// blocks' CRCs, a stream header must follow each stream but the file's last, and the streams must
// end with the file, holding exactly one band of image data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fastpath/departure.h"

// A magic as the scan found it in a segment file (16 bytes: a file may have many).
struct Magic {
    std::uint64_t bit = 0;  // where its 48 bits start
    std::uint32_t crc = 0;  // an end magic: the combined CRC stored behind it
    // A block magic: the block size (1..9) of the stream it lies in, as AssignLevels sees it.
    // An end magic: the block size of the stream header behind its record (0: none there).
    std::uint8_t level = 0;
    bool end = false;       // the end-of-stream magic; else a block's
    bool wholeEnd = false;  // an end magic: its CRC is there whole, and its padding zero
};
static_assert(sizeof(Magic) == 16);

// A segment file's magics in increasing order, the file's size, and where its band lies in its
// decompressed bytes.
struct ChainFile {
    const Magic* magics = nullptr;
    std::size_t count = 0;
    std::uint64_t fileBytes = 0;
    std::uint64_t bandStart = 0;  // the segment's total header length
    std::uint64_t bandBytes = 0;
};

// What the decoding of the chain's next block gave, as far as it is known yet.
struct BlockFacts {
    enum class Known { kNotYet, kSized, kRefused };
    Known known = Known::kNotYet;
    int level = 0;             // the block size it was decoded with
    std::uint32_t crc = 0;     // its stored CRC (kSized)
    std::uint64_t endBit = 0;  // where its bits end (kSized)
    std::uint64_t size = 0;    // its decompressed bytes (kSized)
};

// Where a segment's chain stands. StartChain sets where it starts; `next` and `nextBlock` are set
// by whoever makes the segment's blocks (FirstMagicFrom).
struct Chain {
    std::uint64_t bit = 0;      // where the next block, stream end or stream header must start
    int level = 0;              // the current stream's block size; 0: a stream header comes next
    int headerLevel = 0;        // level 0: the block size of the stream header at `bit` (0: none)
    std::uint32_t crc = 0;      // the current stream's combined CRC so far
    std::uint64_t at = 0;       // the decompressed bytes of the segment before `bit`
    bool firstStream = true;    // still in the segment's first stream
    std::size_t next = 0;       // the next magic to look at
    std::size_t nextBlock = 0;  // the next block magic's index among the blocks, in file order
    bool placed = false;        // block `nextBlock` was told its place
    bool done = false;          // every block and stream checked, up to the file's end
};

struct ChainStep {
    enum class Kind {
        kPlace,      // block `block` starts at `at` of the segment's decompressed bytes
        kWait,       // block `block` is not sized yet: call again once it is (or is refused)
        kPassOver,   // magic `magic` lies inside a block passed; when a block magic, block `block`
                     // is none of the chain
        kStreamEnd,  // a stream ended, its combined CRC matching
        kDone,       // every stream ended with the file, the band whole
        kLibbzip2,   // the segment goes to libbzip2 for `why`
        kDepart,     // the join departs for `why` (what libbzip2 would not join either)
    };
    Kind kind = Kind::kDone;
    std::size_t block = 0;
    std::size_t magic = 0;
    bool isBlock = false;  // kPassOver: the magic passed is a block's
    std::uint64_t at = 0;  // kPlace
    Departure why = Departure::kNone;
};

// Sets the block size of the stream each block magic lies in, from `firstLevel` (the file's first
// stream's): behind each end magic, the block size of the stream header behind it, where that
// header has a magic right behind it (one inside a block's bits seldom has either); else the
// stream's goes on. (The chain checks every block's all the same.)
void AssignLevels(Magic* magics, std::size_t count, int firstLevel);

// The index of the first magic at or behind `bit`, and (in `blocksBefore`) the block magics before
// it.
std::size_t FirstMagicFrom(const Magic* magics, std::size_t count, std::uint64_t bit,
                           std::size_t& blocksBefore);

// Starts `chain` at bit `bit` (behind `at` decompressed bytes), in a stream of block size `level`
// with combined CRC `crc` so far, or between streams (level 0) before a stream header of block
// size `headerLevel` (0: none there), keeping its `next` and `nextBlock`.
void StartChain(Chain& chain, std::uint64_t bit, int level, std::uint32_t crc, std::uint64_t at,
                int headerLevel);

// The next step of `chain` over `file`, `block` being the facts of block `chain.nextBlock` (read
// only once that block has been placed). Advances the chain past what the step reports; call it
// again after every step but kWait, kDone, kLibbzip2 and kDepart (after kWait, once the block is
// sized or refused). Sets `chain.done` with kDone.
ChainStep NextStep(Chain& chain, const ChainFile& file, const BlockFacts& block);
