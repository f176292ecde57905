// The assembly of the combined header: the segment loop, the header rules applied to every record
// (header_rules.h), the merged records, the closing record and the total header length, written to
// a header sink. Both ways of running a join assemble it here: the header pass reads the records
// from each segment as it goes and writes them to the output; the fast path hands over the records
// its threads read and builds the header in memory.
//
// Records: for each present segment, in segment order,
//   StartRecords(records, position) -> bool: false when the segment cannot be opened;
//   NextRecord(records, record) -> RecordRead: its next record into `record` (kMaxRecordLength
//       bytes of room).
// Sink:
//   WriteHeaderPiece(sink, bytes, n) -> bool: appends one piece; false when it was not stored;
//   PatchTotalHeaderLength(sink, length) -> bool: sets bytes 4..7 of what was written to the
//       total header length and leaves the sink behind the header; false on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hrit/fields.h"
#include "hrit/header_rules.h"
#include "hrit/record.h"
#include "hrit/record_reading.h"
#include "io/held_bytes.h"
#include "outcome/outcome.h"
#include "segments/discovery.h"

// Assembles the combined header of the present segments of `segments` from `records` into `sink`,
// with `work` holding each record and `header` the rules' state (its `facts` are filled in). The
// failures, with the statuses and messages of the header pass: a segment that cannot be opened
// ("open input(%d) file error!", 2); a record's type byte that cannot be read, or a record that
// cannot be used ("read header(%d) error!", 3); a record's length or body that cannot be read (3);
// a combined header that cannot be finished ("read header(%d) error!" naming the last segment, 3);
// a piece that is not written: an ordinary record ("write header error!"), the compensation record
// ("write compensation error!"), the observation time record ("write time error!"), the closing
// record ("write quality error!"), the total header length (no message), each with status 4.
template <typename Records, typename Sink>
Outcome AssembleHeader(const SegmentSet& segments, Records& records, Sink& sink, WorkBuffer& work,
                       CombinedHeader& header) {
    StartCombinedHeader(header, segments);
    unsigned char* record = work.data();
    for (int p = segments.first; p <= segments.last; ++p) {
        if (!segments.present[static_cast<std::size_t>(p)]) continue;
        if (!StartRecords(records, p)) {
            return Failure(ExitStatus::kSegmentOpen, kOpenInputError, p);
        }
        StartSegmentRecords(header, p);
        do {
            switch (NextRecord(records, record)) {
                case RecordRead::kRead:
                    break;
                case RecordRead::kTypeFailed:
                case RecordRead::kTypeNoMemory:
                    return Failure(ExitStatus::kSegmentRead, kReadHeaderError, p);
                case RecordRead::kRestFailed:
                    return Failure(ExitStatus::kSegmentRead);
            }
            switch (ApplyRecordRules(header, record, TextArea(work))) {
                case RecordUse::kUnusable:
                    return Failure(ExitStatus::kSegmentRead, kReadHeaderError, p);
                case RecordUse::kWrite:
                    if (!WriteHeaderPiece(sink, record,
                                          static_cast<std::size_t>(RecordLength(record)))) {
                        return Failure(ExitStatus::kOutputWrite, kWriteHeaderError);
                    }
                    break;
                case RecordUse::kPass:
                    break;
            }
        } while (!ClosesHeader(record));
    }
    // The record left in the work buffer is the closing record of the last present segment.
    const auto length = FinishCombinedHeader(header, record);
    if (!length) return Failure(ExitStatus::kSegmentRead, kReadHeaderError, segments.last);
    const auto writeMerged = [&sink](const MergedRecord& merged) {
        return merged.length == 0 ||
               WriteHeaderPiece(sink, merged.bytes.data(), static_cast<std::size_t>(merged.length));
    };
    if (!writeMerged(header.compensation)) {
        return Failure(ExitStatus::kOutputWrite, kWriteCompensationError);
    }
    if (!writeMerged(header.observationTime)) {
        return Failure(ExitStatus::kOutputWrite, kWriteTimeError);
    }
    if (!WriteHeaderPiece(sink, record, static_cast<std::size_t>(RecordLength(record)))) {
        return Failure(ExitStatus::kOutputWrite, kWriteQualityError);
    }
    if (!PatchTotalHeaderLength(sink, *length)) return Failure(ExitStatus::kOutputWrite);
    return Continue();
}

// A header sink in memory: the combined header as it will be written, grown as needed.
struct MemoryHeaderSink {
    HeldBytes bytes;
};

// Appends the piece. False when the memory cannot be had.
bool WriteHeaderPiece(MemoryHeaderSink& sink, const unsigned char* bytes, std::size_t n);

// Sets bytes 4..7 (the first record is a primary header, whose total header length they are).
// False when the pieces do not add up to `length`.
bool PatchTotalHeaderLength(MemoryHeaderSink& sink, std::uint32_t length);
