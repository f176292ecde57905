// HRIT header records: framing, and the fields the tool uses.
//
// A record is kept contiguous exactly as in the file:
//   offset 0: header type, 1 byte
//   offset 1: record length, 2 bytes big-endian, the whole record (these 3 bytes included)
//   offset 3: body, record length - 3 bytes, with no terminating NUL
// The record length is used as a signed 16-bit number, so records are 3 to 32767 bytes long.
// A segment's header ends with its first record of type 132 or higher (the closing record).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr int kRecordPrefixLength = 3;
inline constexpr int kMaxRecordLength = 32767;
inline constexpr int kMaxBodyLength = kMaxRecordLength - kRecordPrefixLength;

// Header types that the tool treats specially.
inline constexpr int kPrimaryHeader = 0;
inline constexpr int kImageStructure = 1;
inline constexpr int kImageNavigation = 2;
inline constexpr int kAnnotation = 4;
inline constexpr int kSegmentIdentification = 128;  // the last type copied from the first segment
inline constexpr int kCompensation = 130;
inline constexpr int kObservationTime = 131;
inline constexpr int kFirstClosingType = 132;

// Shortest records that hold the fields the tool reads or writes at fixed offsets.
inline constexpr int kMinPrimaryHeaderLength = 16;
inline constexpr int kMinImageStructureLength = 8;
inline constexpr int kMinSegmentIdentificationLength = 7;

// The buffer that header records, skipped headers and image lines are read into: large enough for
// the longest record (32767 bytes) and the longest image line (32767 columns of 2 bytes).
inline constexpr std::size_t kWorkBufferSize = 65534;
using WorkBuffer = std::array<unsigned char, kWorkBufferSize>;

// A record in the work buffer never reaches beyond its first kMaxRecordLength bytes: the rest holds
// a record body as text, with a terminating NUL, while the record itself is worked on.
inline char* TextArea(WorkBuffer& work) {
    static_assert(kMaxRecordLength + kMaxBodyLength + 1 <= kWorkBufferSize);
    return reinterpret_cast<char*>(work.data() + kMaxRecordLength);
}

// Accessors on a record held as above.
inline int HeaderType(const unsigned char* record) { return record[0]; }
// Whether the record ends its segment's header: a record of type 132 or higher.
inline bool ClosesHeader(const unsigned char* record) {
    return HeaderType(record) >= kFirstClosingType;
}
int RecordLength(const unsigned char* record);  // as a signed 16-bit number
void SetRecordLength(unsigned char* record, int length);
inline unsigned char* Body(unsigned char* record) { return record + kRecordPrefixLength; }
inline int BodyLength(const unsigned char* record) {
    return RecordLength(record) - kRecordPrefixLength;
}

// Primary header (type 0).
std::uint32_t TotalHeaderLength(const unsigned char* record);
std::uint64_t DataFieldLength(const unsigned char* record);
void SetDataFieldLength(unsigned char* record, std::uint64_t length);

// Image structure (type 1): number of columns NC and of lines NL.
std::uint16_t Columns(const unsigned char* record);
std::uint16_t Lines(const unsigned char* record);
void SetLines(unsigned char* record, std::uint16_t lines);

// Image navigation (type 2): the longitude of a projection name "GEOS(%f)" at the very start of
// the body, as scanf reads it into a single-precision number; looks at the body's bytes only,
// scanning a copy of them in `text` (room for kMaxBodyLength + 1 characters, such as the
// TextArea). Empty when no number is converted.
std::optional<float> ProjectionLongitude(const unsigned char* record, char* text);
