#include "fastpath/header_stage.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "bzip2/decoder.h"
#include "fastpath/blocks.h"
#include "fastpath/budget.h"
#include "fastpath/placing.h"
#include "fastpath/scan.h"
#include "fastpath/schedule.h"
#include "fastpath/trace.h"
#include "hrit/record.h"
#include "hrit/record_reading.h"
#include "segments/libbzip2_reader.h"

namespace {

// Reads the records of a header with `reader` into `records`, up to the closing record, each
// through `record`. False when a record does not read whole or is not kept, or the join stops.
template <SegmentReader Reader>
bool ReadRecords(Reader& reader, HeaderRecords& records, unsigned char* record,
                 const FastJoin& join) {
    return ReadHeaderRecords(reader, records, record, [&join] { return Stopped(join); });
}

// Reads the header with our decoder. The rest of the block that ended the records is left in the
// decoder where `mayWait` (its place in the output is then written by this thread once the
// combined header is known), and `left` is set to its bytes; else it is held within the budget, or
// beyond it, the segment kept at that block's start, to be decoded once more with the others.
// Returns kNone, or why the segment goes to libbzip2: kHeaderRefused where our decoder does not
// read the records whole, kHeaderBlockRefused where the rest of their block is not taken (its
// check fails, or memory for it cannot be had); the records are then of no use.
Departure ReadWithOurDecoder(FastJoin& join, SegmentWork& segment, unsigned char* record,
                             bool mayWait, std::uint64_t& left) {
    left = 0;
    if (!ReadRecords(segment.reader, segment.records, record, join)) {
        return Departure::kHeaderRefused;
    }
    if (mayWait && RestOfBlockLeft(segment.reader, left, segment.resume)) {
        segment.resumeAt = segment.records.length + left;
        return Departure::kNone;
    }
    const std::size_t limit = TakeFromBudget(join.heldRoom, kRestOfBlockMost);
    const bool taken = TakeRestOfBlock(segment.reader, segment.rest, limit);
    join.heldRoom += limit - segment.rest.size;
    if (!taken) return Departure::kHeaderBlockRefused;
    segment.resume = segment.reader.resume;
    // Kept at the start of the block that holds the records' end: that block is decoded again,
    // and the chain starts with it.
    segment.resumeAt = segment.records.length + segment.rest.size - segment.reader.dropAtResume;
    return Departure::kNone;
}

// Takes the `left` bytes of the block that ended the header records of segment `position` from
// `decoder` to their place in the output, once the combined header is known. Where its check
// fails, the segment is joined by libbzip2.
void WriteRestOfBlock(FastJoin& join, ThreadOwn& own, int position, bzip2::Decoder& decoder,
                      std::uint64_t left) EXCLUDES(join.mutex) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    const Unit unit{UnitKind::kHeader, position, 0};
    {
        JoinLock lock(join);
        WaitRunning(join, own, lock, unit, [&]() REQUIRES(join.mutex, joinSegments) {
            return join.assembled || Stopped(join) || !ByBlocks(segment.state);
        });
        if (!join.assembled || Stopped(join) || !ByBlocks(segment.state)) return;
        ++segment.writers;
    }
    const std::uint64_t at = segment.records.length;
    const std::uint64_t taking = TraceClock();
    std::uint64_t taken = 0;
    bzip2::Status status = bzip2::Status::kBlock;
    while (status == bzip2::Status::kBlock && !Stopped(join)) {
        std::size_t n = 0;
        status = bzip2::Take(decoder, own.buffer.get(), kThreadBufferBytes, n);
        const Departure written =
            PlaceSegmentBytes(join, position, at + taken, own.buffer.get(), n);
        if (written != Departure::kNone) Depart(join, written);
        taken += n;
    }
    Trace(TracePhase::kTake, unit, taking, taken);
    const JoinLock lock(join);
    --segment.writers;
    join.changed.notify_all();
    if (status != bzip2::Status::kBlockEnd || taken != left) {
        FallBackToLibbzip2(join, position, Departure::kHeaderBlockRefused);
    }
}

// Reads the header with libbzip2, from the file's start. False when it does not read whole.
bool ReadWithLibbzip2(FastJoin& join, SegmentWork& segment, unsigned char* record) {
    join.heldRoom += segment.rest.size;
    FreeHeld(segment.rest);
    Libbzip2Reader reader;
    return StartLibbzip2Reader(reader, segment.reader.file.get()) &&
           ReadRecords(reader, segment.records, record, join);
}

// The records that the header stage kept, handed to the header assembly segment by segment.
struct KeptRecords {
    FastJoin& join;
    const unsigned char* at = nullptr;
    const unsigned char* end = nullptr;
};

// Called once every header is read, by the last header unit (a header unit that does not read
// its header departs before it counts itself out): nothing writes the records any more.
bool StartRecords(KeptRecords& records, int position) {
    const SegmentWork& segment = records.join.work[static_cast<std::size_t>(position)];
    records.at = segment.records.bytes.data;
    records.end = records.at + segment.records.bytes.size;
    return true;
}

RecordRead NextRecord(KeptRecords& records, unsigned char* record) {
    if (records.at == records.end) return RecordRead::kTypeFailed;
    const auto length = static_cast<std::size_t>(RecordLength(records.at));
    std::memcpy(record, records.at, length);
    records.at += length;
    return RecordRead::kRead;
}

// Assembles the combined header from every segment's records and queues the bands: a whole segment
// with libbzip2 or the start of its band (once scanned; else its scan queues it) for each present
// segment, a fill for each missing one. Returns
// why the join departs (kHeaderUnusable, kNoLines), or kNone.
Departure AssembleAndQueueBands(FastJoin& join, WorkBuffer& work) EXCLUDES(join.mutex) {
    KeptRecords records{join};
    if (!Succeeded(AssembleHeader(*join.segments, records, join.combined, work, *join.header))) {
        return Departure::kHeaderUnusable;
    }
    join.band = BandOf(join.header->facts);
    join.imageStart = static_cast<off_t>(join.header->facts.combinedHeaderLength);
    // Bands without lines (NL of 0 or less) are left to the passes on one thread; NC is above 0
    // in every usable header, so the fill's lines have bytes.
    if (join.band.lines <= 0 || join.band.lineBytes <= 0) return Departure::kNoLines;
    const JoinLock lock(join);
    for (int p = 0; p < BandCount(*join.segments); ++p) {
        const auto index = static_cast<std::size_t>(p);
        if (!join.segments->present[index]) {
            ++join.fillsLeft;
            Push(join.last, {UnitKind::kFill, p, 0});
        } else if (join.work[index].state == SegmentState::kFromCache) {
            Push(join.next, {UnitKind::kCachedBand, p, 0});
        } else if (!ByBlocks(join.work[index].state)) {
            Push(join.next, {UnitKind::kLibbzip2Band, p, 0});
        } else if (join.work[index].state == SegmentState::kReady) {
            Push(join.next, {UnitKind::kStartBand, p, 0});
        }
    }
    join.assembled = true;
    join.changed.notify_all();
    return Departure::kNone;
}

// Looks the segment up in the cache, when there is one, by the digest of its file's bytes. A hit
// whose header records read whole from its entry: true, the segment's records read (its reader
// keeps the entry, its buffer given back). A miss: the segment's entry is begun, to be written as
// its bytes are placed. False but for a usable hit.
bool ReadFromCache(FastJoin& join, SegmentWork& segment, unsigned char* record) {
    if (join.cache == nullptr) return false;
    cache::Entry entry;
    switch (cache::LookUp(*join.cache, segment.descriptor, false, segment.key, entry)) {
        case cache::Lookup::kHit:
            if (OpenCacheReader(segment.cached, std::move(entry)) &&
                ReadRecords(segment.cached, segment.records, record, join)) {
                // The band is copied from the entry's file: the reader's buffer is given back.
                ReleaseChunkBuffer(segment.cached);
                return true;
            }
            if (segment.cached.damaged) {
                // A chunk failed its check: the entry goes, and is written anew as a miss's.
                cache::RemoveEntry(*join.cache, segment.key.digest);
                segment.storing = cache::BeginStoring(*join.cache, segment.key, segment.entry);
            }
            CloseReader(segment.cached);
            break;
        case cache::Lookup::kMiss:
            segment.storing = cache::BeginStoring(*join.cache, segment.key, segment.entry);
            break;
        case cache::Lookup::kNotCached:
            break;
    }
    return false;
}

// The header of a segment read from the cache is in: the last header in assembles the combined
// header and queues the bands.
void HeaderFromCache(FastJoin& join, ThreadOwn& own, SegmentWork& segment) EXCLUDES(join.mutex) {
    bool last = false;
    {
        const JoinLock lock(join);
        segment.state = SegmentState::kFromCache;
        segment.fromCache = true;
        last = --join.headersLeft == 0;
        join.changed.notify_all();
    }
    if (last) {
        const Departure assembled = AssembleAndQueueBands(join, own.work);
        if (assembled != Departure::kNone) Depart(join, assembled);
    }
}

// The header records of a segment whose entry is being written: its first bytes. The chain must
// start at the file's start or inside the first stream, so that it tells where every stream ends,
// and the records must be kept.
void StoreRecords(SegmentWork& segment) {
    if (!segment.storing) return;
    if (!segment.records.kept || (segment.resume.level == 0 && segment.resumeAt > 0)) {
        segment.entry.failed = true;
        return;
    }
    cache::WriteEntryBytes(segment.entry, 0, segment.records.bytes.data,
                           segment.records.bytes.size);
}

}  // namespace

void RunHeader(FastJoin& join, ThreadOwn& own, int position) {
    const auto index = static_cast<std::size_t>(position);
    SegmentWork& segment = join.work[index];
    const Unit unit{UnitKind::kHeader, position, 0};
    const std::uint64_t reading = TraceClock();
    struct stat status {};
    Descriptor& kept = join.files[index];
    File file(kept.IsOpen() ? fdopen(kept.fd, "rb") : nullptr);
    if (file != nullptr) kept.fd = -1;  // the stream owns it now
    if (!UseDecoderReader(segment.reader, std::move(file), own.decoder) ||
        fstat(fileno(segment.reader.file.get()), &status) != 0) {
        Depart(join, Departure::kSegmentNotOpened);
        return;
    }
    segment.descriptor = fileno(segment.reader.file.get());
    segment.fileSize = static_cast<std::uint64_t>(status.st_size);
    if (ReadFromCache(join, segment, own.work.data())) {
        segment.reader.decoder = nullptr;
        Trace(TracePhase::kDecode, unit, reading);
        HeaderFromCache(join, own, segment);
        return;
    }
    {
        const JoinLock lock(join);
        if (!QueueScan(join, position)) {
            DepartHolding(join, Departure::kNoMemory);
            return;
        }
        join.changed.notify_all();
    }
    // Where every header is being read already, or there are threads for all of them, this thread
    // can wait for the combined header and write the rest of its block at its place itself:
    // nothing of it is held.
    bool mayWait = false;
    {
        const JoinLock lock(join);
        mayWait = join.headersQueued == 0 || join.threads >= join.headersTotal;
    }
    unsigned char* record = own.work.data();
    std::uint64_t left = 0;
    const Departure refused = ReadWithOurDecoder(join, segment, record, mayWait, left);
    const bool ours = refused == Departure::kNone;
    const bool leftInDecoder = ours && left > 0;
    if (!leftInDecoder) segment.reader.decoder = nullptr;
    if (!ours && !ReadWithLibbzip2(join, segment, record)) {
        Depart(join, Departure::kHeaderUnreadable);
        return;
    }
    if (ours) StoreRecords(segment);
    Trace(TracePhase::kDecode, unit, reading);
    bool last = false;
    {
        const JoinLock lock(join);
        NoteHeld(join);
        if (!ours) FallBackToLibbzip2(join, position, refused);
        if (segment.state == SegmentState::kScanned) {
            StartChainBehindHeader(join, position);
        } else if (segment.state == SegmentState::kReading) {
            segment.state = SegmentState::kHeaderRead;
        }
        last = --join.headersLeft == 0;
        join.changed.notify_all();
    }
    if (last) {
        const Departure assembled = AssembleAndQueueBands(join, own.work);
        if (assembled != Departure::kNone) Depart(join, assembled);
    }
    if (leftInDecoder) {
        WriteRestOfBlock(join, own, position, own.decoder, left);
        segment.reader.decoder = nullptr;
    }
}
