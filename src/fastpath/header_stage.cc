#include "fastpath/header_stage.h"

#include <sys/stat.h>

#include <cstring>

#include "fastpath/blocks.h"
#include "fastpath/budget.h"
#include "hrit/record.h"
#include "hrit/record_reading.h"
#include "segments/libbzip2_reader.h"

namespace {

// Reads the records of a header with `reader` into `records`, up to the closing record, each
// through `record`. False when a record does not read whole or is not kept.
template <SegmentReader Reader>
bool ReadRecords(Reader& reader, HeaderRecords& records, unsigned char* record,
                 const FastJoin& join) {
    StartKeeping(records);
    do {
        if (Stopped(join) || ReadRecord(reader, record) != RecordRead::kRead ||
            !KeepRecord(records, record, static_cast<std::size_t>(RecordLength(record)))) {
            return false;
        }
    } while (!ClosesHeader(record));
    return true;
}

// Reads the header with our decoder, and the rest of its last block. False where our decoder does
// not read it whole (the records are then of no use).
bool ReadWithOurDecoder(FastJoin& join, SegmentWork& segment, unsigned char* record) {
    if (!ReadRecords(segment.reader, segment.records, record, join)) return false;
    const std::size_t limit = TakeFromBudget(join.heldRoom, kRestOfBlockMost);
    const bool taken = TakeRestOfBlock(segment.reader, segment.rest, limit);
    join.heldRoom += limit - segment.rest.size;
    if (!taken) return false;
    segment.resume = segment.reader.resume;
    // Kept at the start of the block that holds the records' end: that block is decoded again,
    // and the chain starts with it.
    segment.resumeAt = segment.records.length + segment.rest.size - segment.reader.dropAtResume;
    return true;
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

bool StartRecords(KeptRecords& records, int position) {
    const SegmentWork& segment = records.join.work[static_cast<std::size_t>(position)];
    records.at = segment.records.bytes.data;
    records.end = records.at + segment.records.bytes.size;
    return segment.headerRead;
}

RecordRead NextRecord(KeptRecords& records, unsigned char* record) {
    if (records.at == records.end) return RecordRead::kTypeFailed;
    const auto length = static_cast<std::size_t>(RecordLength(records.at));
    std::memcpy(record, records.at, length);
    records.at += length;
    return RecordRead::kRead;
}

// Assembles the combined header from every segment's records and queues the bands: a start (or a
// whole segment with libbzip2) for each present segment, a fill for each missing one. False when
// the header cannot be used or the bands have no lines: the join departs.
bool AssembleAndQueueBands(FastJoin& join, WorkBuffer& work) {
    KeptRecords records{join};
    if (!Succeeded(AssembleHeader(*join.segments, records, join.combined, work, *join.header))) {
        return false;
    }
    join.band = BandOf(join.header->facts);
    join.imageStart = static_cast<off_t>(join.header->facts.combinedHeaderLength);
    // Bands without lines are left to the passes on one thread.
    if (join.band.bandBytes <= 0) return false;
    const std::lock_guard<std::mutex> lock(join.mutex);
    for (int p = 0; p < BandCount(*join.segments); ++p) {
        const auto index = static_cast<std::size_t>(p);
        if (!join.segments->present[index]) {
            ++join.fillsLeft;
            Push(join.last, {UnitKind::kFill, p, 0});
        } else if (join.work[index].mode == SegmentMode::kLibbzip2) {
            Push(join.next, {UnitKind::kLibbzip2Band, p, 0});
        } else {
            Push(join.next, {UnitKind::kStartBand, p, 0});
        }
    }
    join.assembled = true;
    join.changed.notify_all();
    return true;
}

}  // namespace

void RunHeader(FastJoin& join, ThreadOwn& own, int position) {
    const auto index = static_cast<std::size_t>(position);
    SegmentWork& segment = join.work[index];
    struct stat status {};
    if (!OpenDecoderReader(segment.reader, join.segments->names[index], own.decoder) ||
        fstat(fileno(segment.reader.file.get()), &status) != 0) {
        Depart(join);
        return;
    }
    segment.descriptor = fileno(segment.reader.file.get());
    segment.fileSize = static_cast<std::uint64_t>(status.st_size);
    {
        const std::lock_guard<std::mutex> lock(join.mutex);
        Push(join.first, {UnitKind::kScan, position, 0});
        join.changed.notify_all();
    }
    unsigned char* record = own.work.data();
    const bool ours = ReadWithOurDecoder(join, segment, record);
    segment.reader.decoder = nullptr;
    if (!ours && !ReadWithLibbzip2(join, segment, record)) {
        Depart(join);
        return;
    }
    bool last = false;
    {
        const std::lock_guard<std::mutex> lock(join.mutex);
        segment.headerRead = true;
        NoteHeld(join);
        if (!ours) FallBackToLibbzip2(join, position);
        if (segment.scanned) CreateBlockUnits(join, position);
        last = --join.headersLeft == 0;
        join.changed.notify_all();
    }
    if (last && !AssembleAndQueueBands(join, own.work)) Depart(join);
}
