// Time of a sample image: the scan start given on the command line, the observation time of each
// line, and the CDS day/millisecond form of the time stamp record.
//
// The scan takes 1500 s from the first line of the disk to the last, at an even pace. Dates are
// proleptic Gregorian, as Modified Julian Days (MJD); CDS days count from 1958-01-01.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmarod_tools {

struct ScanStart {
    std::int64_t mjdDays = 0;  // Modified Julian Day of the scan start date
    int secondOfDay = 0;
};

// A YYYYMMDDhhmm time stamp (years 1958..2099, a real calendar date, hh 00..23, mm 00..59) as a
// scan start; empty for any other text.
std::optional<ScanStart> ParseTimeStamp(std::string_view text);

// Observation time of line `line` (0-based) of an image of `size` lines, as an MJD with fraction.
double LineTimeMjd(const ScanStart& start, int size, int line);

// A time as CDS day (days since 1958-01-01) and milliseconds of the day (rounded, at most
// 86399999).
struct CdsTime {
    std::uint64_t day = 0;
    std::uint64_t msOfDay = 0;
};
CdsTime ToCdsTime(double mjd);

}  // namespace velmarod_tools
