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

// Finds where a segment's header records end in its decompressed bytes, fed in pieces of any size
// from the first byte on, framed as ReadRecord frames them: `ended` once the closing record is
// whole, with `length` the records' bytes; `broken` where a record length asks for a negative
// body. (The cache of decoded segments keeps a segment only where this ends inside its first
// stream.)
struct HeaderWalk {
    std::uint64_t at = 0;      // bytes fed so far
    std::uint64_t record = 0;  // where the record being walked starts
    unsigned char prefix[kRecordPrefixLength] = {};
    bool ended = false;
    bool broken = false;
    std::uint64_t length = 0;  // the records' bytes, once `ended`
};

inline void FeedHeaderWalk(HeaderWalk& walk, const unsigned char* bytes, std::size_t n) {
    const std::uint64_t end = walk.at + n;
    while (!walk.ended && !walk.broken) {
        // The prefix bytes of the current record that this piece holds.
        while (walk.at < end && walk.at < walk.record + kRecordPrefixLength) {
            walk.prefix[walk.at - walk.record] = bytes[n - (end - walk.at)];
            ++walk.at;
        }
        if (walk.at < walk.record + kRecordPrefixLength) break;
        const int length = RecordLength(walk.prefix);
        if (length < kRecordPrefixLength) {
            walk.broken = true;
            break;
        }
        const std::uint64_t next = walk.record + static_cast<std::uint64_t>(length);
        if (ClosesHeader(walk.prefix)) {
            if (next > end) break;  // its body is still to come
            walk.ended = true;
            walk.length = next;
            break;
        }
        if (next > end) break;
        walk.record = next;
        walk.at = next;
    }
    walk.at = end;
}
