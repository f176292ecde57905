/*
 * Reads and writes record fields in place at fixed byte offsets; the field accessors check no
 * length, so the record must already be known to hold them.
 */
#include "hrit/record.h"

#include <cstdio>
#include <cstring>

#include "hrit/fields.h"

int RecordLength(const unsigned char* record) {
    // The cast turns 32768 and above negative: 0x8000 gives -32768, and BodyLength then goes below
    // zero too.
    return static_cast<std::int16_t>(GetU16(record + 1));
}

void SetRecordLength(unsigned char* record, int length) {
    PutU16(record + 1, static_cast<std::uint16_t>(length));
}

std::uint32_t TotalHeaderLength(const unsigned char* record) { return GetU32(record + 4); }
std::uint64_t DataFieldLength(const unsigned char* record) { return GetU64(record + 8); }
void SetDataFieldLength(unsigned char* record, std::uint64_t length) { PutU64(record + 8, length); }

std::uint16_t Columns(const unsigned char* record) { return GetU16(record + 4); }
std::uint16_t Lines(const unsigned char* record) { return GetU16(record + 6); }
void SetLines(unsigned char* record, std::uint16_t lines) { PutU16(record + 6, lines); }

std::optional<float> ProjectionLongitude(const unsigned char* record, char* text) {
    // scanf needs a terminated string: scan a copy of the body, never the bytes behind it.
    const int length = BodyLength(record);
    // A negative length would become a huge size_t in the memcpy.
    if (length <= 0) return std::nullopt;
    std::memcpy(text, record + kRecordPrefixLength, static_cast<std::size_t>(length));
    text[length] = '\0';
    float longitude = 0;
    // Counts conversions only: "GEOS(140.0" without its parenthesis still yields 140, "GEOS()"
    // yields none.
    if (std::sscanf(text, "GEOS(%f)", &longitude) != 1) return std::nullopt;
    return longitude;
}
