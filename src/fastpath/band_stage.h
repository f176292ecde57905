// The fast path's bands as wholes: the start of a band, a segment joined whole, a fill band.
//
// Once the combined header is known, each band joined block by block starts: the image bytes that
// its header unit read go to their place, and its chain starts. A segment that our decoder does
// not take is joined whole from a reader (libbzip2's) on one thread, and the band of a missing
// segment is filled as the image pass fills it. Every byte goes to its place through placing.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fastpath/fast_join.h"
#include "fastpath/placing.h"
#include "segments/reading.h"

// The start of segment `position`'s band, once the combined header is known and the segment is
// scanned (kReady): the image bytes among its header records and in the rest of the block that
// ended them go to their place, then its chain starts where the header stage left the file
// (kStarted) and goes as far as it can. Departs when a write fails.
void RunStartBand(FastJoin& join, ThreadOwn& own, int position) EXCLUDES(join.mutex);

// Joins the band of segment `position` whole: once no thread writes bytes of its blocks any more,
// `copy(place)` copies the band into `place` (a BandPlace over it, placing.h) from whatever
// source it reads; true when it did. The band must then be whole (kJoinedWhole); else the join
// departs for `failed`. Nothing once the join has stopped.
template <typename Copy>
void JoinBandWhole(FastJoin& join, int position, Departure failed, Copy copy) EXCLUDES(join.mutex);

// Copies the band of segment `position` into `place` from `reader`, which gives the segment's
// decompressed bytes from their start as one stream (whatever it reads them from): its total
// header length passed, then the band's bytes, in pieces of up to `bufferBytes` (at least 1, at
// most INT_MAX) through `buffer`. True when exactly one band came, and the stream ended with it;
// false when a read failed, a piece was not placed, or the stream ended elsewhere.
template <SegmentReader Reader>
bool CopyBandFrom(Reader& reader, const FastJoin& join, int position, BandPlace& place,
                  unsigned char* buffer, std::size_t bufferBytes);

// The band of segment `position` whole with libbzip2 (JoinBandWhole), from its file's start, as
// the passes on one thread read it (its header records, then its image data, image_data.h); the
// thread's decoder gives its memory back first. Departs (kLibbzip2Failed) when the file cannot be
// read from its start, when that does not give exactly one band (the passes then report what they
// meet), or when its header reads otherwise than before.
void RunLibbzip2Band(FastJoin& join, ThreadOwn& own, int position) EXCLUDES(join.mutex);

// The band of segment `position`, read from its entry in the cache (kFromCache), copied whole
// (JoinBandWhole) from the entry, chunk by chunk, each mapped (no copy) and checked before it is
// placed. Departs (kCacheUnusable) where the entry does not give exactly one band as the
// passes would read it (its total header length within its first stream, exactly one band behind
// it), or a chunk fails its check: the passes then read the segment anew.
void RunCachedBand(FastJoin& join, ThreadOwn& own, int position) EXCLUDES(join.mutex);

// Writes the fill band of the missing segment at `position` (WriteFillBand, image_data.h), in
// pieces of as many whole lines as the thread's buffer holds. Departs when a piece is not written.
void RunFill(FastJoin& join, ThreadOwn& own, int position) EXCLUDES(join.mutex);

template <typename Copy>
void JoinBandWhole(FastJoin& join, int position, Departure failed, Copy copy) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    {
        // Bytes of its blocks that our decoder wrote must not land after these.
        JoinLock lock(join);
        while (segment.writers > 0 && !Stopped(join)) lock.Wait(join.changed);
        if (Stopped(join)) return;
        ++segment.writers;
    }
    BandPlace place{&join, position};
    const bool copied = copy(place) && Whole(place);
    const JoinLock lock(join);
    --segment.writers;
    join.changed.notify_all();
    if (!copied) {
        DepartHolding(join, failed);
        return;
    }
    segment.state = SegmentState::kJoinedWhole;
}

template <SegmentReader Reader>
bool CopyBandFrom(Reader& reader, const FastJoin& join, int position, BandPlace& place,
                  unsigned char* buffer, std::size_t bufferBytes) {
    std::uint64_t skip = join.header->facts.headerLength[static_cast<std::size_t>(position)];
    auto left = static_cast<std::uint64_t>(join.band.bandBytes);
    while (skip > 0 || left > 0) {
        const std::uint64_t want = std::min<std::uint64_t>(skip > 0 ? skip : left, bufferBytes);
        const ReadResult read = ReadBytes(reader, buffer, static_cast<int>(want));
        if (read.end == ReadEnd::kFailed || read.end == ReadEnd::kNoMemory) return false;
        const auto n = static_cast<std::uint64_t>(read.count);
        if (skip > 0) {
            skip -= n;
        } else if (!WritePiece(place, buffer, static_cast<std::size_t>(n))) {
            return false;
        } else {
            left -= n;
        }
        if (read.end == ReadEnd::kStreamEnd) return skip == 0 && left == 0;
    }
    // The band is whole: the stream must end here, with no byte more.
    const ReadResult after = ReadBytes(reader, buffer, 1);
    return after.end == ReadEnd::kStreamEnd && after.count == 0;
}
