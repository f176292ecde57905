#include "hrit/header_pass.h"

#include "hrit/fields.h"

namespace {

// Opens the segment at `position` and reads its first record into `record`. The first read decodes
// the segment's first block: when opening or that decoding fails for want of descriptors or memory
// while other segments are kept, they are released (as reading one segment at a time would have
// had them) and it is tried once more. False when the segment cannot be opened.
bool OpenAndReadFirst(const SegmentSet& segments, int position, KeptSegments& kept,
                      unsigned char* record, RecordRead& read) {
    SegmentStream& segment = kept[static_cast<std::size_t>(position)].stream;
    const std::string& name = segments.names[static_cast<std::size_t>(position)];
    for (bool retry = false;; retry = true) {
        const bool opened = OpenSegment(segment, name);
        if (opened) read = ReadRecord(segment, record);
        const bool shortOfResources =
            !opened || (read == RecordRead::kTypeFailed && segment.status == BZ_MEM_ERROR);
        if (!shortOfResources || retry || !ReleaseAllKept(kept, position)) return opened;
    }
}

// Reads the header of the present segment at `position` up to its closing record, applying the
// rules and writing what they say. The segment's stream stays open behind the closing record.
Outcome ReadSegmentHeader(const SegmentSet& segments, int position, std::FILE* output,
                          KeptSegments& kept, WorkBuffer& work, CombinedHeader& header) {
    KeptSegment& segment = kept[static_cast<std::size_t>(position)];
    unsigned char* record = work.data();
    RecordRead read = RecordRead::kRead;
    if (!OpenAndReadFirst(segments, position, kept, record, read)) {
        return Failure(ExitStatus::kSegmentOpen, kOpenInputError, position);
    }
    StartKeeping(segment);
    StartSegmentRecords(header, position);
    for (bool firstRecord = true;; firstRecord = false) {
        if (!firstRecord) read = ReadRecord(segment.stream, record);
        switch (read) {
            case RecordRead::kRead:
                break;
            case RecordRead::kTypeFailed:
                return Failure(ExitStatus::kSegmentRead, kReadHeaderError, position);
            case RecordRead::kRestFailed:
                return Failure(ExitStatus::kSegmentRead);
        }
        KeepRecord(segment, record, static_cast<std::size_t>(RecordLength(record)));
        switch (ApplyRecordRules(header, record, TextArea(work))) {
            case RecordUse::kUnusable:
                return Failure(ExitStatus::kSegmentRead, kReadHeaderError, position);
            case RecordUse::kWrite:
                if (!WriteItem(output, record, static_cast<std::size_t>(RecordLength(record)))) {
                    return Failure(ExitStatus::kOutputWrite, kWriteHeaderError);
                }
                break;
            case RecordUse::kPass:
                break;
        }
        if (ClosesHeader(record)) return Continue();
    }
}

// Writes a merged record, when there is one.
bool WriteMerged(std::FILE* output, const MergedRecord& merged) {
    return merged.length == 0 ||
           WriteItem(output, merged.bytes.data(), static_cast<std::size_t>(merged.length));
}

// Moves the output to `offset`. The bytes still buffered are handed to the file first, so that
// false means the output cannot be repositioned; a write error met on the way (a full disk) stays
// in the output's error indicator and is reported when the output is closed.
bool MoveTo(std::FILE* output, std::uint32_t offset) {
    std::fflush(output);
    return std::fseek(output, static_cast<long>(offset), SEEK_SET) == 0;
}

// The header pass itself; on a failure it may leave streams open.
Outcome ReadHeadersAndWrite(const SegmentSet& segments, std::FILE* output, KeptSegments& kept,
                            WorkBuffer& work, CombinedHeader& header) {
    StartCombinedHeader(header, segments);
    ReleaseAllKept(kept);
    for (int p = segments.first; p <= segments.last; ++p) {
        if (!segments.present[static_cast<std::size_t>(p)]) continue;
        const Outcome outcome = ReadSegmentHeader(segments, p, output, kept, work, header);
        if (!Succeeded(outcome)) return outcome;
    }
    const unsigned char* closing = work.data();
    const auto length = FinishCombinedHeader(header, closing);
    if (!length) return Failure(ExitStatus::kSegmentRead, kReadHeaderError, segments.last);

    if (!WriteMerged(output, header.compensation)) {
        return Failure(ExitStatus::kOutputWrite, kWriteCompensationError);
    }
    if (!WriteMerged(output, header.observationTime)) {
        return Failure(ExitStatus::kOutputWrite, kWriteTimeError);
    }
    if (!WriteItem(output, closing, static_cast<std::size_t>(RecordLength(closing)))) {
        return Failure(ExitStatus::kOutputWrite, kWriteQualityError);
    }

    // The first record written is a primary header: bytes 4..7 are its total header length.
    unsigned char patch[4];
    PutU32(patch, *length);
    if (!MoveTo(output, 4) || !WriteItem(output, patch, sizeof patch) || !MoveTo(output, *length)) {
        return Failure(ExitStatus::kOutputWrite);
    }
    return Continue();
}

}  // namespace

Outcome RunHeaderPass(const SegmentSet& segments, std::FILE* output, KeptSegments& kept,
                      WorkBuffer& work, CombinedHeader& header) {
    const Outcome outcome = ReadHeadersAndWrite(segments, output, kept, work, header);
    if (!Succeeded(outcome)) ReleaseAllKept(kept);
    return outcome;
}
