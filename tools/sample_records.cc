/*
 * Builds the complete header of one segment as a flat byte vector. Each record is assembled as a
 * string body, from big-endian fields or from formatted text, and AppendRecord puts the type and
 * length in front of it. BuildSegmentHeader appends the records in ascending type order and
 * derives every size, line number and time from the options and the segment number. The total
 * header length is known only at the end, so it is written over a placeholder in the first record.
 */
#include "sample_records.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "hrit/fields.h"
#include "sample_time.h"

namespace velmarod_tools {
namespace {

// Column/line scaling factor of the 2750-pixel infrared image; other sizes scale with it.
constexpr double kInfraredScaling = 10216334.0;
constexpr int kTimeEntriesPerBand = 5;  // LINE:= entries per compensation/time record

// The result is cut at 255 characters. snprintf returns the length it would have needed, or a
// negative number on an error, so the clamp keeps the copy inside the buffer and turns an error
// into an empty string.
std::string Format(const char* format, auto... args) {
    std::array<char, 256> text{};
    const int n = std::snprintf(text.data(), text.size(), format, args...);
    return std::string(text.data(), static_cast<std::size_t>(std::clamp(n, 0, 255)));
}

// `value` as `width` big-endian bytes.
std::string BigEndianBytes(int width, std::uint64_t value) {
    // The width can be at most 8, the size of this buffer. The string is built from iterators
    // because the bytes may include zeros.
    std::array<unsigned char, 8> bytes{};
    PutBigEndian(bytes.data(), width, value);
    return std::string(bytes.begin(), bytes.begin() + width);
}

// The stored length counts the three prefix bytes too, so the 48-byte body of the navigation
// record gives 51. It has 16 bits, which limits a body to 65532 bytes.
void AppendRecord(std::vector<unsigned char>& header, int type, std::string_view body) {
    const std::size_t length = body.size() + 3;
    header.push_back(static_cast<unsigned char>(type));
    header.push_back(static_cast<unsigned char>(length >> 8));
    header.push_back(static_cast<unsigned char>(length & 0xFFu));
    header.insert(header.end(), body.begin(), body.end());
}

// One text line per 10-bit count. Infrared falls from 330.06 at count 0 to 180.00 at count 1023,
// and visible rises from 0.00 to 100.00. DiskCount in sample_scene.cc uses the inverse of the
// infrared line, so the two must change together.
std::string CalibrationTable(SampleKind kind) {
    std::string text = "$HALFTONE:=10\r";
    if (kind == SampleKind::kVisible) {
        text += "_NAME:=VISIBLE\r_UNIT:=ALBEDO(%)\r";
        for (int count = 0; count < 1024; ++count) {
            text += Format("%d:=%.2f\r", count, 100.0 * count / 1023.0);
        }
    } else {
        text += "_NAME:=INFRARED\r_UNIT:=KELVIN\r";
        for (int count = 0; count < 1024; ++count) {
            text += Format("%d:=%.2f\r", count, 330.06 - 150.06 * count / 1023.0);
        }
    }
    return text;
}

// Full-disk lines (0-based) that the compensation and observation time records of a band list.
std::vector<int> TimeEntryLines(int bandLines, int segment) {
    const int first = (segment - 1) * bandLines;
    // A band with fewer than five lines gets one entry per line, which avoids duplicates. With 275
    // lines, segment 2 gives 275, 330, 385, 440 and 495.
    const int entries = std::min(kTimeEntriesPerBand, bandLines);
    std::vector<int> lines;
    for (int i = 0; i < entries; ++i) lines.push_back(first + i * bandLines / entries);
    return lines;
}

}  // namespace

std::vector<unsigned char> BuildSegmentHeader(const SampleOptions& options, int segment) {
    const int size = ImageSize(options);
    const int bandLines = BandLines(size);
    // A time stamp that does not parse gives a default start here and no error, so it has to be
    // checked before this call.
    const ScanStart start = ParseTimeStamp(options.timeStamp).value_or(ScanStart{});
    const auto columns = static_cast<std::uint64_t>(size);
    const auto lines = static_cast<std::uint64_t>(bandLines);
    const int firstLine = (segment - 1) * bandLines;  // 0-based

    std::vector<unsigned char> header;
    // The four zero bytes hold the place of the total header length. The data field length is in
    // bits, so a band of 40 x 4 pixels gives 2560.
    AppendRecord(
        header, 0,
        std::string(1, '\0') + BigEndianBytes(4, 0) + BigEndianBytes(8, columns * lines * 16));
    AppendRecord(header, 1,
                 std::string(1, 16) + BigEndianBytes(2, columns) + BigEndianBytes(2, lines) +
                     std::string(1, '\0'));

    std::string projection = "GEOS(140.00)";
    // Padding to a fixed 32 characters keeps the four numbers after the name at fixed offsets, 35
    // to 50 in the record.
    projection.resize(32, ' ');
    // An 11000-pixel image has four times the infrared scaling, 40865336.
    const auto scaling = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(std::lround(kInfraredScaling * size / kInfraredSize)));
    const auto offset = static_cast<std::uint32_t>(size / 2);
    AppendRecord(header, 2,
                 projection + BigEndianBytes(4, scaling) + BigEndianBytes(4, scaling) +
                     BigEndianBytes(4, offset) + BigEndianBytes(4, offset));
    AppendRecord(header, 3, CalibrationTable(options.kind));

    std::string name = SegmentFileName(options, segment);
    name.resize(name.size() - 4);  // without ".bz2"
    AppendRecord(header, 4, name);

    const CdsTime time = ToCdsTime(LineTimeMjd(start, size, firstLine));
    AppendRecord(
        header, 5,
        std::string(1, '\x40') + BigEndianBytes(2, time.day) + BigEndianBytes(4, time.msOfDay));

    AppendRecord(header, 128,
                 std::string(1, static_cast<char>(segment)) +
                     std::string(1, static_cast<char>(kSegmentCount)) +
                     BigEndianBytes(2, static_cast<std::uint64_t>(firstLine + 1)));
    // The explicit length 4 is needed because the literal contains zero bytes; without it the
    // string would end after the first byte.
    AppendRecord(header, 129, std::string("\x01\x00\x00\x00", 4));

    std::string compensation, times;
    // Both texts list the same lines. The printed numbers start at 1, while LineTimeMjd takes the
    // 0-based line.
    for (int line : TimeEntryLines(bandLines, segment)) {
        compensation += Format("LINE:=%d\rCOFF:=%.7f\rLOFF:=%.7f\r", line + 1,
                               static_cast<double>(offset), static_cast<double>(offset));
        times += Format("LINE:=%d\rTIME:=%.6f\r", line + 1, LineTimeMjd(start, size, line));
    }
    AppendRecord(header, 130, compensation);
    AppendRecord(header, 131, times);
    AppendRecord(header, 132, Format("QUALITY:=GOOD\rSEGMENT:=%d\r", segment));

    // Must follow the last AppendRecord. Offset 4 skips the three prefix bytes and the one byte
    // before the length field.
    PutU32(header.data() + 4, static_cast<std::uint32_t>(header.size()));
    return header;
}

}  // namespace velmarod_tools
