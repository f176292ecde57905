#include "hrit/header_rules.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "hrit/fields.h"

namespace {

// The total header length is a 32-bit field: the combined header can be no longer.
constexpr std::uint64_t kMaxTotalHeaderLength = std::numeric_limits<std::uint32_t>::max();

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

// Whether a record can be used at all; the checks keep every fixed-offset field inside the record
// and the total header length patch on a primary header.
bool Usable(const CombinedHeader& header, const unsigned char* record) {
    const int type = HeaderType(record);
    const int length = RecordLength(record);
    if (header.position == header.firstPosition && header.firstRecord && type != kPrimaryHeader) {
        return false;
    }
    switch (type) {
        case kPrimaryHeader:
            return length >= kMinPrimaryHeaderLength;
        case kImageStructure:
            return length >= kMinImageStructureLength &&
                   static_cast<std::int16_t>(Columns(record)) > 0;
        case kSegmentIdentification:
            return length >= kMinSegmentIdentificationLength;
        default:
            return !ClosesHeader(record) || header.sawPrimaryHeader;
    }
}

// Applies the rule of the record's type. Records of the first present segment (`written`) are
// adjusted to describe the whole image; those of the later segments only give their facts and
// their merged bodies, since nothing else of them is written. False when a merged record would
// grow too long.
bool Apply(CombinedHeader& header, unsigned char* record, char* text, bool written) {
    SegmentFacts& facts = header.facts;
    switch (HeaderType(record)) {
        case kPrimaryHeader:
            facts.headerLength[static_cast<std::size_t>(header.position)] =
                TotalHeaderLength(record);
            if (written) {
                SetDataFieldLength(
                    record, DataFieldLength(record) * static_cast<std::uint64_t>(header.bands));
            }
            return true;
        case kImageStructure:
            facts.columns = Columns(record);
            facts.lines = Lines(record);
            if (written) SetLines(record, static_cast<std::uint16_t>(facts.lines * header.bands));
            header.sawImageStructure = true;
            return true;
        case kImageNavigation:
            // Only an annotation read after it can show the satellite: a later segment's is not
            // written. NaN differs from 140.0 too.
            if (written) {
                if (const auto longitude = ProjectionLongitude(record, text);
                    longitude && *longitude != 140.0f) {
                    header.satelliteNumber = 2;
                }
            }
            return true;
        case kAnnotation:
            if (written) RebuildAnnotation(record, header.satelliteNumber, text);
            return true;
        case kSegmentIdentification:
            if (written) {
                Body(record)[0] = 0;
                Body(record)[1] = 1;
                PutU16(Body(record) + 2, 1);
            }
            return true;
        case kCompensation:
            return Merge(header.compensation, record, written);
        case kObservationTime:
            return Merge(header.observationTime, record, written);
        default:
            return true;
    }
}

}  // namespace

void StartCombinedHeader(CombinedHeader& header, const SegmentSet& segments) {
    header.bands = BandCount(segments);
    header.firstPosition = segments.first;
    header.position = segments.first;
    header.firstRecord = true;
    header.sawPrimaryHeader = false;
    header.satelliteNumber = 1;
    header.sawImageStructure = false;
    header.writtenLength = 0;
    header.compensation.length = 0;
    header.observationTime.length = 0;
    header.facts = SegmentFacts{};
}

void StartSegmentRecords(CombinedHeader& header, int position) {
    header.position = position;
    header.firstRecord = true;
    header.sawPrimaryHeader = false;
}

RecordUse ApplyRecordRules(CombinedHeader& header, unsigned char* record, char* text) {
    const bool written = header.position == header.firstPosition;
    if (!Usable(header, record) || !Apply(header, record, text, written)) {
        return RecordUse::kUnusable;
    }
    header.firstRecord = false;
    const int type = HeaderType(record);
    header.sawPrimaryHeader = header.sawPrimaryHeader || type == kPrimaryHeader;
    if (!written || type > kSegmentIdentification) return RecordUse::kPass;
    const auto length = static_cast<std::uint64_t>(RecordLength(record));
    if (header.writtenLength + length > kMaxTotalHeaderLength) return RecordUse::kUnusable;
    header.writtenLength += length;
    return RecordUse::kWrite;
}

std::optional<std::uint32_t> FinishCombinedHeader(CombinedHeader& header,
                                                  const unsigned char* closing) {
    const std::uint64_t total = header.writtenLength +
                                static_cast<std::uint64_t>(header.compensation.length) +
                                static_cast<std::uint64_t>(header.observationTime.length) +
                                static_cast<std::uint64_t>(RecordLength(closing));
    if (!header.sawImageStructure || total > kMaxTotalHeaderLength) return std::nullopt;
    header.facts.combinedHeaderLength = static_cast<std::uint32_t>(total);
    return header.facts.combinedHeaderLength;
}
