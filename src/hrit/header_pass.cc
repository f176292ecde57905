#include "hrit/header_pass.h"

#include <cstring>
#include <limits>

#include "hrit/fields.h"
#include "hrit/headers_ahead.h"

namespace {

// The total header length is a 32-bit field: the combined header can be no longer.
constexpr std::uint64_t kMaxTotalHeaderLength = std::numeric_limits<std::uint32_t>::max();

// What the pass keeps from one segment to the next, besides the buffers.
struct PassState {
    int bands = 1;            // M: the segment number of the last present segment
    int satelliteNumber = 1;  // 2 once a navigation record names a longitude other than 140.0
    bool sawImageStructure = false;
    std::uint64_t totalHeaderLength = 0;  // never above kMaxTotalHeaderLength
};

// Takes `record` into `merged`: whole when it starts the merged record, else its body appended.
// False, with `merged` unchanged, when the merged record would grow beyond 32767 bytes.
bool Merge(MergedRecord& merged, const unsigned char* record, bool startsAnew) {
    const int length = RecordLength(record);
    if (startsAnew || merged.length == 0) {
        std::memcpy(merged.bytes.data(), record, static_cast<std::size_t>(length));
        merged.length = length;
    } else {
        const int body = length - kRecordPrefixLength;
        if (merged.length + body > kMaxRecordLength) return false;
        std::memcpy(merged.bytes.data() + merged.length, record + kRecordPrefixLength,
                    static_cast<std::size_t>(body));
        merged.length += body;
    }
    SetRecordLength(merged.bytes.data(), merged.length);
    return true;
}

// Appends to `out` the characters of `text` (of `length` bytes) from `from` on, at most `most`,
// stopping at a NUL byte or at the end of the text. Returns the new end of `out`.
unsigned char* AppendText(unsigned char* out, const char* text, int length, int from, int most) {
    for (int i = from; i < from + most && i < length && text[i] != '\0'; ++i) {
        *out++ = static_cast<unsigned char>(text[i]);
    }
    return out;
}

// Rebuilds the annotation text of `record` as "HRIT_MTSAT%1d_" followed by the text's characters
// 12..24 and 4..10 (each run ending early at a NUL byte or the end of the text), and sets its
// record length to match. `copy` holds the old text meanwhile.
void RebuildAnnotation(unsigned char* record, int satelliteNumber, char* copy) {
    const int length = BodyLength(record);
    std::strncpy(copy, reinterpret_cast<const char*>(Body(record)),
                 static_cast<std::size_t>(length));

    char prefix[16];
    const int prefixLength =
        std::snprintf(prefix, sizeof prefix, "HRIT_MTSAT%1d_", satelliteNumber);
    unsigned char* out = Body(record);
    std::memcpy(out, prefix, static_cast<std::size_t>(prefixLength));
    out += prefixLength;
    out = AppendText(out, copy, length, 12, 13);
    out = AppendText(out, copy, length, 4, 7);
    SetRecordLength(record, static_cast<int>(out - record));
}

// Whether a record just read can be used at all; the checks keep every fixed-offset field inside
// the record and the total header length patch on a primary header.
bool Usable(const unsigned char* record, bool firstOfOutput, bool sawPrimaryHeader) {
    const int type = HeaderType(record);
    const int length = RecordLength(record);
    if (firstOfOutput && type != kPrimaryHeader) return false;
    switch (type) {
        case kPrimaryHeader:
            return length >= kMinPrimaryHeaderLength;
        case kImageStructure:
            return length >= kMinImageStructureLength &&
                   static_cast<std::int16_t>(Columns(record)) > 0;
        case kSegmentIdentification:
            return length >= kMinSegmentIdentificationLength;
        default:
            return type < kFirstClosingType || sawPrimaryHeader;
    }
}

// Applies the rule of the record's type. Records of the first present segment (`written`) are
// adjusted to describe the whole image; those of the later segments only give their facts and
// their merged bodies, since nothing else of them is written. False when a merged record would
// grow too long.
bool Apply(unsigned char* record, char* text, int position, bool written, PassState& state,
           HeaderBuffers& buffers, SegmentFacts& facts) {
    const auto index = static_cast<std::size_t>(position);
    switch (HeaderType(record)) {
        case kPrimaryHeader:
            facts.headerLength[index] = TotalHeaderLength(record);
            if (written) {
                SetDataFieldLength(
                    record, DataFieldLength(record) * static_cast<std::uint64_t>(state.bands));
            }
            return true;
        case kImageStructure:
            facts.columns = Columns(record);
            facts.lines = Lines(record);
            if (written) SetLines(record, static_cast<std::uint16_t>(facts.lines * state.bands));
            state.sawImageStructure = true;
            return true;
        case kImageNavigation:
            // Only an annotation read after it can show the satellite: a later segment's is not
            // written. NaN differs from 140.0 too.
            if (written) {
                if (const auto longitude = ProjectionLongitude(record, text);
                    longitude && *longitude != 140.0f) {
                    state.satelliteNumber = 2;
                }
            }
            return true;
        case kAnnotation:
            if (written) RebuildAnnotation(record, state.satelliteNumber, text);
            return true;
        case kSegmentIdentification:
            if (written) {
                Body(record)[0] = 0;
                Body(record)[1] = 1;
                PutU16(Body(record) + 2, 1);
            }
            return true;
        case kCompensation:
            return Merge(buffers.compensation, record, written);
        case kObservationTime:
            return Merge(buffers.observationTime, record, written);
        default:
            return true;
    }
}

// Opens the segment at `position` and reads its first record into `record`. The first read decodes
// the segment's first block: when opening or that decoding fails for want of descriptors or memory
// while other segments are kept, they are released (as the one-at-a-time design would have had
// them) and it is tried once more. False when the segment cannot be opened.
bool OpenAndReadFirst(const SegmentSet& segments, int position, KeptSegments& kept,
                      unsigned char* record, RecordRead& read) {
    SegmentStream& segment = kept[static_cast<std::size_t>(position)].stream;
    const std::string& name = segments.names[static_cast<std::size_t>(position)];
    for (bool retry = false;; retry = true) {
        const bool opened = OpenSegment(segment, name);
        if (opened) read = ReadRecord(segment, record);
        const bool shortOfResources =
            !opened || (read == RecordRead::kTypeFailed && segment.status == BZ_MEM_ERROR);
        if (!shortOfResources || retry || !ReleaseKept(kept, position)) return opened;
    }
}

// Keeps the bytes of `record` as read, as long as the whole header can be kept.
void KeepHeaderBytes(KeptSegment& segment, const unsigned char* record) {
    const auto length = static_cast<std::size_t>(RecordLength(record));
    segment.headerKept = segment.headerKept && segment.headerRead + length <= kKeptHeaderSize &&
                         Reserve(segment.headerBytes, segment.headerRead + length);
    if (segment.headerKept) {
        std::memcpy(segment.headerBytes.data + segment.headerRead, record, length);
    }
    segment.headerRead += length;
}

// Takes the next record of a segment whose header was read ahead into `record`, from the bytes
// kept at `taken`.
void TakeKeptRecord(const KeptSegment& segment, std::uint64_t& taken, unsigned char* record) {
    const unsigned char* kept = segment.headerBytes.data + taken;
    const auto length = static_cast<std::size_t>(RecordLength(kept));
    std::memcpy(record, kept, length);
    taken += length;
}

// Reads the header of the present segment at `position` up to its closing record, or takes it
// from what was read ahead, applying the rules and writing the first segment's records. The
// segment's stream stays open behind the closing record.
Outcome ReadSegmentHeader(const SegmentSet& segments, int position, std::FILE* output,
                          KeptSegments& kept, WorkBuffer& work, PassState& state,
                          HeaderBuffers& buffers, SegmentFacts& facts) {
    KeptSegment& segment = kept[static_cast<std::size_t>(position)];
    unsigned char* record = work.data();
    RecordRead read = RecordRead::kRead;
    std::uint64_t taken = 0;
    if (!segment.headerReady) {
        segment.headerRead = 0;
        segment.headerKept = true;
        if (!OpenAndReadFirst(segments, position, kept, record, read)) {
            return Failure(ExitStatus::kSegmentOpen, kOpenInputError, position);
        }
    }
    const bool written = position == segments.first;
    bool sawPrimaryHeader = false;
    for (bool firstRecord = true;; firstRecord = false) {
        if (segment.headerReady) {
            TakeKeptRecord(segment, taken, record);
        } else {
            if (!firstRecord) read = ReadRecord(segment.stream, record);
            switch (read) {
                case RecordRead::kRead:
                    break;
                case RecordRead::kTypeFailed:
                    return Failure(ExitStatus::kSegmentRead, kReadHeaderError, position);
                case RecordRead::kRestFailed:
                    return Failure(ExitStatus::kSegmentRead);
            }
            KeepHeaderBytes(segment, record);
        }
        if (!Usable(record, written && firstRecord, sawPrimaryHeader) ||
            !Apply(record, TextArea(work), position, written, state, buffers, facts)) {
            return Failure(ExitStatus::kSegmentRead, kReadHeaderError, position);
        }
        const int type = HeaderType(record);
        sawPrimaryHeader = sawPrimaryHeader || type == kPrimaryHeader;
        if (written && type <= kSegmentIdentification) {
            const auto length = static_cast<std::uint64_t>(RecordLength(record));
            if (state.totalHeaderLength + length > kMaxTotalHeaderLength) {
                return Failure(ExitStatus::kSegmentRead, kReadHeaderError, position);
            }
            if (!WriteItem(output, record, length)) {
                return Failure(ExitStatus::kOutputWrite, kWriteHeaderError);
            }
            state.totalHeaderLength += length;
        }
        if (type >= kFirstClosingType) return Continue();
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
                            WorkBuffer& work, HeaderBuffers& buffers, SegmentFacts& facts,
                            int threads) {
    PassState state;
    state.bands = segments.last + 1;
    buffers.compensation.length = 0;
    buffers.observationTime.length = 0;
    ReleaseKept(kept);
    // Image bytes read ahead serve the image pass's threads, which write only to regular files.
    if (threads > 1) ReadHeadersAhead(segments, kept, threads, IsRegularFile(output));
    for (int p = segments.first; p <= segments.last; ++p) {
        const auto index = static_cast<std::size_t>(p);
        if (!segments.present[index]) continue;
        // Where the reading ahead stopped short, the pass reads the rest itself, with what the
        // reader threads left open released.
        if (!kept[index].headerReady) ReleaseFrom(kept, p);
        const Outcome outcome =
            ReadSegmentHeader(segments, p, output, kept, work, state, buffers, facts);
        if (!Succeeded(outcome)) return outcome;
    }
    const unsigned char* closing = work.data();
    const std::uint64_t total = state.totalHeaderLength +
                                static_cast<std::uint64_t>(buffers.compensation.length) +
                                static_cast<std::uint64_t>(buffers.observationTime.length) +
                                static_cast<std::uint64_t>(RecordLength(closing));
    if (!state.sawImageStructure || total > kMaxTotalHeaderLength) {
        return Failure(ExitStatus::kSegmentRead, kReadHeaderError, segments.last);
    }

    if (!WriteMerged(output, buffers.compensation)) {
        return Failure(ExitStatus::kOutputWrite, kWriteCompensationError);
    }
    if (!WriteMerged(output, buffers.observationTime)) {
        return Failure(ExitStatus::kOutputWrite, kWriteTimeError);
    }
    if (!WriteItem(output, closing, static_cast<std::size_t>(RecordLength(closing)))) {
        return Failure(ExitStatus::kOutputWrite, kWriteQualityError);
    }

    // The first record written is a primary header: bytes 4..7 are its total header length.
    const auto headerEnd = static_cast<std::uint32_t>(total);
    facts.combinedHeaderLength = headerEnd;
    unsigned char patch[4];
    PutU32(patch, headerEnd);
    if (!MoveTo(output, 4) || !WriteItem(output, patch, sizeof patch) ||
        !MoveTo(output, headerEnd)) {
        return Failure(ExitStatus::kOutputWrite);
    }
    return Continue();
}

}  // namespace

Outcome RunHeaderPass(const SegmentSet& segments, std::FILE* output, KeptSegments& kept,
                      WorkBuffer& work, HeaderBuffers& buffers, SegmentFacts& facts, int threads) {
    const Outcome outcome =
        ReadHeadersAndWrite(segments, output, kept, work, buffers, facts, threads);
    if (!Succeeded(outcome)) ReleaseKept(kept);
    return outcome;
}
