// Big-endian numbers, HRIT records and headers, and segment file names.
#include "fixture.h"

#include <cstdio>

namespace fixture {

namespace {

// Builds HRIT headers and image data as byte strings and takes headers apart again. A record is a
// type byte, a two-byte big-endian length that includes these three bytes, and a body; the
// builders and the readers both depend on that layout. Header joins records and fills in the total
// length once it is known, and TypicalContent appends image bytes to such a header. Results depend
// only on the arguments, so a test can rebuild the bytes it expects.
std::string BigEndian(std::uint64_t value, int width) {
    std::string bytes(static_cast<std::size_t>(width), '\0');
    // Filled from the last byte backwards: 0x0102 at width 2 gives 01 02. Bits beyond the width
    // are dropped.
    for (int i = width - 1; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

}  // namespace

std::string U16(std::uint32_t value) { return BigEndian(value, 2); }
std::string U32(std::uint32_t value) { return BigEndian(value, 4); }
std::string U64(std::uint64_t value) { return BigEndian(value, 8); }

std::uint64_t BigEndianAt(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        // The cast to unsigned char prevents sign extension, which would let a byte such as 0xFF
        // overwrite the higher bytes already gathered.
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

std::string Record(int type, std::string_view body) {
    // A body of 5 bytes gives length 8. The field has 16 bits, so it is true only for bodies up to
    // 65532 bytes.
    return RecordWithLength(type, static_cast<std::uint32_t>(body.size() + 3), body);
}

std::string RecordWithLength(int type, std::uint32_t lengthField, std::string_view body) {
    return std::string(1, static_cast<char>(type)) + U16(lengthField) + std::string(body);
}

std::string PrimaryHeader(std::uint32_t totalHeaderLength, std::uint64_t dataFieldLength) {
    // Three prefix bytes and one zero byte put the total length at offset 4, where Header and
    // TotalHeaderLengthOf expect it.
    return Record(0, std::string(1, '\0') + U32(totalHeaderLength) + U64(dataFieldLength));
}

std::string ImageStructure(std::uint16_t columns, std::uint16_t lines) {
    return Record(1, std::string(1, '\x10') + U16(columns) + U16(lines) + std::string(1, '\0'));
}

std::string Navigation(std::string_view projection) {
    std::string name(projection);
    // Pads a short name and cuts a long one, so the body is always 48 bytes.
    name.resize(32, ' ');
    return Record(2, name + U32(0x0A3A2C3B) + U32(0x0A3A2C3B) + U32(1375) + U32(1375));
}

std::string SegmentIdentification(int sequence, int total, int firstLine) {
    return Record(128, std::string(1, static_cast<char>(sequence)) +
                           std::string(1, static_cast<char>(total)) +
                           U16(static_cast<std::uint32_t>(firstLine)));
}

std::string Header(const std::vector<std::string>& records) {
    std::string header;
    for (const std::string& record : records) header += record;
    const std::string total = U32(static_cast<std::uint32_t>(header.size()));
    // Overwrites four bytes in place, so the size just measured stays right. The first record must
    // be a primary header, or other data is overwritten.
    header.replace(4, 4, total);
    return header;
}

std::vector<std::string> TypicalRecords(int number, std::uint16_t columns, std::uint16_t lines) {
    char annotation[64];
    std::snprintf(annotation, sizeof annotation, "IMG_DK01IR1_200705010000_%03d", number);
    const std::string tag = std::to_string(number);
    // The total length starts as 0 until Header patches it. Type 132 comes last because
    // HeaderRecords stops there. The first line counts from 1: segment 3 with 2 lines each starts
    // at (3 - 1) * 2 + 1 = 5.
    return {
        PrimaryHeader(0, std::uint64_t{columns} * lines * 16),
        ImageStructure(columns, lines),
        Navigation("GEOS(140.00)"),
        Record(3, "$HALFTONE:=10\r_NAME:=INFRARED\r"),
        Record(4, annotation),
        Record(5, std::string("\x40\x00\x01\x00\x00\x00\x00", 7)),
        SegmentIdentification(number, 10, (number - 1) * lines + 1),
        Record(129, "ancillary " + tag),
        Record(130, "LINE:=" + tag + "\rCOFF:=1375.0\r"),
        Record(131, "LINE:=" + tag + "\rTIME:=54251.00000" + tag + "\r"),
        Record(132, "QUALITY " + tag),
    };
}

std::string ImageBytes(int number, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // Segment 1 begins 31, 38, 45. As 7 is odd, values repeat only after 256 bytes.
        bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(number) * 31) & 0xFF);
    }
    return bytes;
}

std::string TypicalContent(int number, std::uint16_t columns, std::uint16_t lines) {
    // Two bytes per pixel match the 16 bits per pixel in the primary header: 4 x 2 gives 16 bytes,
    // stated as 128 bits.
    return Header(TypicalRecords(number, columns, lines)) +
           ImageBytes(number, std::size_t{columns} * lines * 2);
}

std::string Pseudorandom(std::size_t count, std::uint32_t seed) {
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        // Takes the top byte, since the low bits of such a generator repeat after short periods.
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

std::string BodyOf(const std::vector<std::string>& records, int type) {
    for (const std::string& record : records) {
        // Types from 128 up are negative where char is signed, so they match only after the cast.
        if (static_cast<unsigned char>(record[0]) == type) return record.substr(3);
    }
    return {};
}

std::vector<std::string> HeaderRecords(std::string_view bytes, std::size_t headerLength) {
    const std::size_t end = headerLength < bytes.size() ? headerLength : bytes.size();
    std::vector<std::string> records;
    for (std::size_t at = 0; at + 3 <= end;) {
        const auto length = static_cast<std::size_t>(BigEndianAt(bytes, at + 1, 2));
        // A length of 0 would never advance the walk. With end 20 and at 16, a length of 5 exceeds
        // the 4 bytes left and stops it.
        if (length < 3 || length > end - at) break;
        records.emplace_back(bytes.substr(at, length));
        at += length;
        // `at` has already moved on, so this looks back at the record just stored, which is kept.
        if (static_cast<unsigned char>(bytes[at - length]) >= 132) break;
    }
    return records;
}

std::uint32_t TotalHeaderLengthOf(std::string_view bytes) {
    return static_cast<std::uint32_t>(BigEndianAt(bytes, 4, 4));
}

std::string SegmentFile(const std::string& prefix, int number) {
    char suffix[16];
    // Number 3 gives "003.bz2" and 10 gives "010.bz2".
    std::snprintf(suffix, sizeof suffix, "0%02d.bz2", number);
    return prefix + suffix;
}

}  // namespace fixture
