// Reading a header's records from a segment, with any reader of segment files (reading.h).
//
// The one home of a record's framing as read (ReadRecord) and of how a read record is kept
// (KeepReadRecord): the header pass reads through them record by record, the fast path a whole
// header at once (ReadHeaderRecords).
#pragma once

#include <cstddef>

#include "hrit/record.h"
#include "segments/header_records.h"
#include "segments/reading.h"

enum class RecordRead {
    kRead,          // the whole record was read
    kTypeFailed,    // its type byte could not be read: the header ends without its closing record
    kTypeNoMemory,  // as kTypeFailed, for want of memory
    kRestFailed,    // its length or body could not be read (a cut or an impossible length)
};

// Reads one record into `record` (which must hold kMaxRecordLength bytes): the type byte, the
// length, then the body. Each read must end kMore, a stream's end counts as a failure; the first
// read that does not stops the record. A record length of 0..2 or 32768 and above asks for a
// negative body length, which every reader refuses.
template <SegmentReader Reader>
RecordRead ReadRecord(Reader& reader, unsigned char* record) {
    const ReadEnd type = ReadBytes(reader, record, 1).end;
    if (type == ReadEnd::kNoMemory) return RecordRead::kTypeNoMemory;
    if (type != ReadEnd::kMore) return RecordRead::kTypeFailed;
    if (ReadBytes(reader, record + 1, 2).end != ReadEnd::kMore ||
        ReadBytes(reader, Body(record), BodyLength(record)).end != ReadEnd::kMore) {
        return RecordRead::kRestFailed;
    }
    return RecordRead::kRead;
}

// Counts the record at `record`, read whole, into `records` and keeps its bytes while they fit
// (KeepRecord). Returns `kept`.
inline bool KeepReadRecord(HeaderRecords& records, const unsigned char* record) {
    return KeepRecord(records, record, static_cast<std::size_t>(RecordLength(record)));
}

// Reads the records of a header with `reader` into `records`, from the reader's next byte up to
// and with the closing record, each through `record` (kMaxRecordLength bytes), asking `stopped()`
// before each one. False when it says so, or a record does not read whole or is not kept.
template <SegmentReader Reader, typename Stopped>
bool ReadHeaderRecords(Reader& reader, HeaderRecords& records, unsigned char* record,
                       Stopped stopped) {
    StartKeeping(records);
    do {
        if (stopped() || ReadRecord(reader, record) != RecordRead::kRead ||
            !KeepReadRecord(records, record)) {
            return false;
        }
    } while (!ClosesHeader(record));
    return true;
}
