// Reading one header record from a segment, with any reader of segment files (reading.h).
#pragma once

#include "hrit/record.h"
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
