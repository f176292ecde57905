// The lifecycles of the fast path's work: a segment's, and a block's, each one enum.
//
// Each state says what is done and what may come next (`->`: the states it may go on to). Both
// move on only under the join's lock (fast_join.h), which guards the fields that hold them.
#pragma once

// A present segment's work.
enum class SegmentState {
    kReading,      // its header unit and its scan run, neither done  -> kHeaderRead, kScanned,
                   // kToLibbzip2
    kHeaderRead,   // its header is read (records, where its blocks start); its scan runs
                   // -> kReady, kToLibbzip2
    kScanned,      // its magics are kept and its block units made (but the file's first block,
                   // which its header unit decodes); its header is being read  -> kReady,
                   // kToLibbzip2
    kReady,        // header read and scanned: its chain starts behind the header; the start of its
                   // band is queued once the combined header is known  -> kStarted, kToLibbzip2
    kStarted,      // its band started: its chain goes on, its blocks' bytes go to their places
                   // -> kChained, kToLibbzip2
    kChained,      // its chain is done: every block placed and sized, the streams ended with the
                   // file; the band is whole once its writers are done  -> kToLibbzip2 (a block's
                   // bytes, taken after it was counted, turned out otherwise)
    kToLibbzip2,   // handed to libbzip2 (for the reason kept with it): its blocks count no more;
                   // its band is joined whole once the combined header is known and no thread
                   // writes bytes of its blocks  -> kJoinedWhole
    kFromCache,    // its header was read from its entry in the cache (no scan, no blocks); its
                   // band is copied whole from the entry once the combined header is known
                   // -> kJoinedWhole
    kJoinedWhole,  // its band is in the output whole, joined by libbzip2 or from the cache (final)
};

// Whether the segment is joined block by block with our decoder (not handed to libbzip2).
inline bool ByBlocks(SegmentState state) {
    return state != SegmentState::kToLibbzip2 && state != SegmentState::kFromCache &&
           state != SegmentState::kJoinedWhole;
}

// A block found by its magic. Its thread decodes it and counts its size; the chain learns its
// place: the two go on independently, so that a state but the last two says both.
enum class BlockState {
    kUnplaced,       // not decoded yet, its place not known  -> kPlaced, kDecoded, kRefused,
                     // kDiscarded
    kPlaced,         // not decoded yet, its place known  -> kDecodedPlaced, kRefused
    kDecoded,        // decoded, waiting in its thread's decoder; size and place not known
                     // -> kDecodedPlaced, kSized, kDiscarded
    kDecodedPlaced,  // decoded, its place known, its size not yet (the bytes taken count it)
                     // -> kSizedPlaced, kRefused
    kSized,        // its size counted, its place not known: the chain may pass it  -> kSizedPlaced,
                   // kHeld, kDiscarded
    kSizedPlaced,  // size and place known: the chain passed it; its bytes go to their place
                   // -> kRefused (its bytes were not as counted)
    kHeld,         // sized, its bytes (as many as counted, their check passed) held in memory, its
                   // thread gone on; its place not known  -> kHeldPlaced, kDiscarded
    kHeldPlaced,   // held, and the chain passed it: the next thread to look for work writes its
                   // bytes at their place (held_blocks.h)  -> kSizedPlaced
    kRefused,      // our decoder refused it, or its bytes were not as counted: the segment goes
                   // to libbzip2 where it is the chain's  -> kDiscarded (it is not)
    kDiscarded,    // none of the chain's blocks: a magic inside another block's bits (final)
};

// Whether the block's place is known.
inline bool Placed(BlockState state) {
    return state == BlockState::kPlaced || state == BlockState::kDecodedPlaced ||
           state == BlockState::kSizedPlaced || state == BlockState::kHeldPlaced;
}

// Whether the block's size is known.
inline bool Sized(BlockState state) {
    return state == BlockState::kSized || state == BlockState::kSizedPlaced ||
           state == BlockState::kHeld || state == BlockState::kHeldPlaced;
}

// The state once the chain gave the block its place (a refused block stays refused).
inline BlockState WithPlace(BlockState state) {
    switch (state) {
        case BlockState::kUnplaced:
            return BlockState::kPlaced;
        case BlockState::kDecoded:
            return BlockState::kDecodedPlaced;
        case BlockState::kSized:
            return BlockState::kSizedPlaced;
        case BlockState::kHeld:
            return BlockState::kHeldPlaced;
        default:
            return state;
    }
}

// The state once the block is decoded (from kUnplaced or kPlaced).
inline BlockState AsDecoded(BlockState state) {
    return Placed(state) ? BlockState::kDecodedPlaced : BlockState::kDecoded;
}

// The state once the block's size is known (from kDecoded or kDecodedPlaced).
inline BlockState AsSized(BlockState state) {
    return Placed(state) ? BlockState::kSizedPlaced : BlockState::kSized;
}
