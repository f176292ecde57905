// The fast path of a join: the whole join on several threads with our decoder, normal case only.
//
// Each segment's header is read from its first blocks (header_stage.h); the combined header is
// assembled from their records in segment order; every block behind the headers is decoded on any
// thread and its bytes written at their place as soon as it is known (blocks.h); a segment that
// our decoder does not take is joined whole with libbzip2 on one thread (band_stage.h); the fill
// bands are written; the combined header is written last, so that a run killed on the way never
// leaves a file that looks joined.
//
// It commits nothing but the normal case. Every way it departs from it is a value of Departure
// (departure.h, the one list): a segment that our decoder does not take goes to libbzip2; on
// anything else it stops its threads, releases everything it holds and cuts the output back to
// empty: the passes on one thread then do the join from the start, and meet the same failure as
// they would have without it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

#include "cache/store.h"
#include "fastpath/departure.h"
#include "hrit/header_rules.h"
#include "segments/discovery.h"

enum class FastPathEnd {
    kJoined,      // the output holds the whole join
    kHandedBack,  // it departed from the normal case; the output is empty again
    kCutFailed,   // it departed, and the output could not be cut back: its bytes are unknown
};

// What a join on the fast path did, for the tests that look at how it went (the benchmarks read
// the trace instead, trace.h).
struct FastPathReport {
    Departure departure = Departure::kNone;  // the first departure of the join (kNone: joined)
    // Why each segment went to libbzip2 before any departure of the join (kNone: it did not).
    std::array<Departure, kSegmentCount> toLibbzip2{};
    int threads = 0;             // the threads that ran (each started, and took its share)
    int units = 0;               // the units of work they ran
    int segmentsByLibbzip2 = 0;  // segments that went to libbzip2 (see toLibbzip2)
    int blocksDecoded = 0;       // blocks decoded by the threads, behind the headers
    int blocksHeld = 0;          // of them, those whose bytes were held (held_blocks.h)
    int magicsPassedOver = 0;    // magics found inside another block's bits
    std::size_t heldBudget = 0;  // the budget for held bytes
    std::size_t mostHeld = 0;    // the most bytes of it in use at once
    int segmentsFromCache = 0;   // segments whose bands came from their entries in the cache
    int entriesStored = 0;       // segments stored in the cache by this join
};

// Tries the join of the present segments of `segments` into `output`, a regular file just created
// and still empty, on up to `threads` threads, reading each segment through its file in `opened`
// (as discovery opened it, Discover): it opens and looks at no segment by name. A present segment
// without a file there (a named pipe, one that could not be opened) departs. It takes the files
// of `opened`, which is empty on return. `header` is room for the combined header while it
// is built; its contents afterwards are of no use. Nothing is left open or held on return. What it
// did goes to `report`, when there is one.
//
// With `cache`, each segment is looked up there by the digest of its file's bytes: a hit's band is
// copied from its entry (its header records read from it, no block decoded), and a segment that
// it joins block by block, whole to its file's end, is stored as its bytes are placed (the entries
// put in place, on the threads, once the join is done). The result is the same either way.
FastPathEnd RunFastPath(const SegmentSet& segments, OpenedSegments& opened, std::FILE* output,
                        int threads, CombinedHeader& header, FastPathReport* report = nullptr,
                        const cache::Store* cache = nullptr);
