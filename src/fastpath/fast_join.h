// The state of one join on the fast path, shared by its threads.
//
// It holds each segment's file (as discovery opened it) and header, its lifecycle and its blocks'
// (lifecycle.h), its blocks and the chain that checks them in order, the combined header, the
// units of work, and what decides when each block's bytes can go to their place in the output.
//
// What more than one thread reads or writes is declared GUARDED_BY the join's mutex (the
// compiler checks it: parallel/mutex.h), but for the stop flag, the budget of held bytes and the
// most of it held, which are atomic, what is set before the threads that read it have work (a
// segment's file, its header records; the combined header and the band, before `assembled`), and
// what a unit owns while it runs (a block's decoding, a band's bytes). Each thread waits on
// `changed` for work or for a block's place; whoever changes what they wait for notifies it.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bzip2/decoder.h"
#include "bzip2/markers.h"
#include "cache/store.h"
#include "fastpath/chain.h"
#include "fastpath/departure.h"
#include "fastpath/lifecycle.h"
#include "hrit/header_assembly.h"
#include "hrit/header_rules.h"
#include "image/image_data.h"
#include "io/held_bytes.h"
#include "parallel/mutex.h"
#include "segments/cache_reader.h"
#include "segments/decoder_reader.h"
#include "segments/discovery.h"
#include "segments/header_records.h"

// The shared fields of a join's segments, their chains and blocks are guarded by the join's mutex
// as well; the analysis cannot name a member of the join from a field of a segment, so this
// capability stands for it. JoinLock holds the two together, and what needs the one needs the
// other. (It stands for the mutex of whichever join the caller holds: the check is that a join's
// mutex is held, not which; one join runs at a time.) Named in annotations only: never defined.
struct CAPABILITY("mutex") JoinSegments {};
extern JoinSegments joinSegments;

// A block found by its magic, and what decoding it gave.
struct BlockUnit {
    // Set when its segment's blocks are made, before it is handed out.
    std::uint64_t bit = 0;  // where its magic starts
    int level = 0;          // the block size of the stream it was found in, as the scan saw it
    BlockState state GUARDED_BY(joinSegments) = BlockState::kUnplaced;  // lifecycle.h
    std::uint32_t crc GUARDED_BY(joinSegments) = 0;                     // its stored CRC (decoded)
    std::uint64_t endBit GUARDED_BY(joinSegments) = 0;                  // where it ends (decoded)
    std::uint64_t size GUARDED_BY(joinSegments) = 0;  // its decompressed bytes (Sized)
    // Its first byte's place in the segment's decompressed bytes (Placed).
    std::uint64_t at GUARDED_BY(joinSegments) = 0;
    HeldBytes held GUARDED_BY(joinSegments);  // its bytes while held (kHeld, kHeldPlaced)
};

struct SegmentWork {
    // Set by its header unit before any other unit of the segment is queued.
    DecoderReader reader;  // the file as discovery opened it; read with our decoder for the
                           // header, its descriptor used by every unit of the segment
    int descriptor = -1;
    std::uint64_t fileSize = 0;
    SegmentState state GUARDED_BY(joinSegments) = SegmentState::kReading;  // lifecycle.h
    // Why it went to libbzip2 (kToLibbzip2, kJoinedWhole).
    Departure toLibbzip2 GUARDED_BY(joinSegments) = Departure::kNone;
    // The header stage: the records, the rest of the block that ended them (when held), and where
    // the blocks behind them start, with the decompressed bytes before that place. The header
    // unit's own until it leaves kReading or kScanned, read only after it.
    HeaderRecords records;
    HeldBytes rest;
    bzip2::Position resume;
    std::uint64_t resumeAt = 0;
    // The scan: every magic of the file, with the block size of the stream it lies in and what
    // lies behind each end magic.
    HeldBytes markers GUARDED_BY(joinSegments);  // of Magic (chain.h)
    std::size_t markerCount GUARDED_BY(joinSegments) = 0;
    // The scan in pieces of the file (scan.h): the magics each piece found, each piece's unit's
    // own while it runs (the array is made before any is handed out, and read by the last piece
    // once all are done); how many pieces there are, were handed out and are done.
    std::unique_ptr<HeldBytes[]> pieceMarkers;
    std::size_t scanPieces GUARDED_BY(joinSegments) = 0;
    std::size_t piecesHanded GUARDED_BY(joinSegments) = 0;
    std::size_t piecesDone GUARDED_BY(joinSegments) = 0;
    bool tooManyMagics GUARDED_BY(joinSegments) = false;
    // The blocks behind the header, in file order, and how far they were handed out.
    std::unique_ptr<BlockUnit[]> blocks GUARDED_BY(joinSegments);
    std::size_t blockCount GUARDED_BY(joinSegments) = 0;
    std::size_t dispatched GUARDED_BY(joinSegments) = 0;
    // The first block that may be held and passed by the chain, its bytes not yet handed out.
    std::size_t heldFrom GUARDED_BY(joinSegments) = 0;
    Chain chain GUARDED_BY(joinSegments);      // chain.h
    int writers GUARDED_BY(joinSegments) = 0;  // threads writing bytes of its band now
    // The cache of decoded segments, set by its header unit before any other unit of the segment
    // is queued: a hit's entry (kFromCache), or, on a miss, the entry written as its bytes are
    // placed (every decompressed byte, at its offset, and where each stream ends: `storing`),
    // put in place once the join is done, where the segment was chained whole.
    CacheReader cached;
    cache::SegmentKey key;
    cache::EntryWriter entry;
    bool storing = false;
    bool fromCache = false;  // a hit: its band comes from its entry
};

enum class UnitKind {
    kHeader,
    kScan,
    kBlock,
    kHeldBlock,
    kStartBand,
    kLibbzip2Band,
    kCachedBand,
    kFill,
};

struct Unit {
    UnitKind kind = UnitKind::kHeader;
    int segment = 0;
    std::size_t block = 0;
};

// A small first-in first-out list of units.
struct UnitList {
    std::array<Unit, 4 * kSegmentCount> units;
    std::size_t first = 0;
    std::size_t count = 0;
};

struct FastJoin {
    // Set before the threads start.
    const SegmentSet* segments = nullptr;
    // The present segments' files as discovery opened them, each taken by its header unit.
    std::array<Descriptor, kSegmentCount> files;
    int threads = 1;                      // that run the units
    int output = -1;                      // the output's descriptor
    const cache::Store* cache = nullptr;  // the cache of decoded segments, when there is one
    Mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stop{false};
    Departure departure GUARDED_BY(mutex) = Departure::kNone;  // the first, set with `stop`
    std::size_t heldBudget = 0;
    std::atomic<std::size_t> heldRoom{0};
    std::array<SegmentWork, kSegmentCount> work;
    // The header stage, then the combined header (`header`, `combined`, `band` and `imageStart`
    // are set by the last header unit before `assembled`, read only after it).
    int headersLeft GUARDED_BY(mutex) = 0;    // not read yet
    int headersQueued GUARDED_BY(mutex) = 0;  // not handed to a thread yet
    int headersTotal GUARDED_BY(mutex) = 0;
    bool assembled GUARDED_BY(mutex) = false;
    CombinedHeader* header = nullptr;
    MemoryHeaderSink combined;
    Band band;
    off_t imageStart = 0;
    int fillsLeft GUARDED_BY(mutex) = 0;
    // Units to run first (headers; then the pieces of the scans, scan.h), then next (starts and
    // whole segments), then held blocks and blocks (blocks.h), then the rest (fills). A thread
    // that waits with a block in its decoder runs scan pieces and fills meanwhile
    // (RunWhileWaiting, schedule.h).
    UnitList first GUARDED_BY(mutex);
    UnitList next GUARDED_BY(mutex);
    UnitList last GUARDED_BY(mutex);
    int running GUARDED_BY(mutex) = 0;  // units being run
    // For the report, but for the most held, which any thread notes.
    int threadsRan GUARDED_BY(mutex) = 0;  // threads that took their share
    int unitsRun GUARDED_BY(mutex) = 0;
    int blocksDecoded GUARDED_BY(mutex) = 0;
    int blocksHeld GUARDED_BY(mutex) = 0;
    int magicsPassedOver GUARDED_BY(mutex) = 0;
    std::atomic<std::size_t> mostHeld{0};
};

// Holds the mutex of `join`, and with it the shared state of its segments (JoinSegments), from its
// making to its end, but between Unlock() and Lock().
class SCOPED_CAPABILITY JoinLock {
public:
    explicit JoinLock(FastJoin& join) ACQUIRE(join.mutex, joinSegments) : lock_(join.mutex) {}
    ~JoinLock() RELEASE() {}
    JoinLock(const JoinLock&) = delete;
    JoinLock& operator=(const JoinLock&) = delete;

    void Unlock() RELEASE() { lock_.Unlock(); }
    void Lock() ACQUIRE() { lock_.Lock(); }
    // Waits until `changed` is notified, or wakes without a cause (MutexLock::Wait).
    void Wait(std::condition_variable& changed) { lock_.Wait(changed); }

private:
    MutexLock lock_;
};

// Notes how much of the held budget is in use now. (Any thread.)
void NoteHeld(FastJoin& join);

// A thread's own, on the heap: its decoder, the room for a header record or an image line, and
// its buffer (kThreadBufferBytes) for the bytes it reads or writes.
struct ThreadOwn {
    bzip2::Decoder decoder;
    WorkBuffer work;
    std::unique_ptr<unsigned char[]> buffer;
    std::array<bzip2::Marker, 1024> found;  // the magics of one piece of a file
};

// Adds `unit` to `list`. False when it is full (never, with the units a join has).
bool Push(UnitList& list, const Unit& unit);

// Ends the join on the fast path for `why`, unless it departed before: every thread stops as
// soon as it can.
void Depart(FastJoin& join, Departure why) EXCLUDES(join.mutex);

// The same, with the mutex held.
void DepartHolding(FastJoin& join, Departure why) REQUIRES(join.mutex);

// The join of segment `position` goes on whole with libbzip2, for `why` (the first reason is
// kept): kToLibbzip2, its blocks count no more, and, once the combined header is known, its band
// is queued. Nothing once the join has departed.
void FallBackToLibbzip2(FastJoin& join, int position, Departure why)
    REQUIRES(join.mutex, joinSegments);

// Whether `join` stopped.
inline bool Stopped(const FastJoin& join) { return join.stop.load(std::memory_order_relaxed); }

// The most magics kept of one segment file: a file with more is joined whole with libbzip2.
inline constexpr std::size_t kMostMarkers = 16384;
