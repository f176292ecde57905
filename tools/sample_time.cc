/*
 * Turns a command-line time stamp into a scan start, spreads the scan time over the image lines
 * and converts the result to CDS day and millisecond. ParseTimeStamp checks the text and yields
 * whole days plus seconds, LineTimeMjd adds the offset of a line, and ToCdsTime splits that number
 * again. The functions share nothing but the constants below, whose day numbers must all refer to
 * midnight.
 */
#include "sample_time.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace velmarod_tools {
namespace {

constexpr double kScanSeconds = 1500.0;  // from the first to the last line of the disk
// MJD of 1970-01-01. It lies 4383 days after kMjdOf1958, the 12 years between them including 3
// leap days.
constexpr std::int64_t kMjdOfUnixEpoch = 40587;
constexpr std::int64_t kMjdOf1958 = 36204;  // CDS day 0
constexpr std::uint64_t kLastMsOfDay = 86399999;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    // Integer division truncates towards zero; the shift by 399 makes it round down for negative
    // years.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Parses a non-empty run of decimal digits.
std::optional<int> ParseDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<ScanStart> ParseTimeStamp(std::string_view text) {
    // The fixed length must be checked first: it keeps every substr below within the text.
    if (text.size() != 12) return std::nullopt;
    const std::optional<int> year = ParseDigits(text.substr(0, 4));
    const std::optional<int> month = ParseDigits(text.substr(4, 2));
    const std::optional<int> day = ParseDigits(text.substr(6, 2));
    const std::optional<int> hour = ParseDigits(text.substr(8, 2));
    const std::optional<int> minute = ParseDigits(text.substr(10, 2));
    if (!year || !month || !day || !hour || !minute) return std::nullopt;
    // The month must be in range before it indexes kMonthDays, and the lower year limit keeps the
    // CDS day from going negative.
    if (*year < 1958 || *year > 2099 || *month < 1 || *month > 12 || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    static constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
    const int monthDays = kMonthDays[static_cast<std::size_t>(*month - 1)] +
                          (*month == 2 && IsLeapYear(*year) ? 1 : 0);
    if (*day < 1 || *day > monthDays) return std::nullopt;
    return ScanStart{DaysFromCivil(*year, *month, *day) + kMjdOfUnixEpoch,
                     *hour * 3600 + *minute * 60};
}

double LineTimeMjd(const ScanStart& start, int size, int line) {
    // The product is a double, so line / size is not cut to an integer; size must not be 0. The
    // sum may pass 86400 and then runs into the next day.
    const double seconds = start.secondOfDay + kScanSeconds * line / size;
    return static_cast<double>(start.mjdDays) + seconds / 86400.0;
}

// Expects an MJD of 36204 or later, since the day is returned unsigned. A fraction that rounds up
// to 86400000 ms is held at the last millisecond of the same day.
CdsTime ToCdsTime(double mjd) {
    const double day = std::floor(mjd);
    const auto ms = static_cast<std::uint64_t>(std::llround((mjd - day) * 86400000.0));
    return CdsTime{static_cast<std::uint64_t>(static_cast<std::int64_t>(day) - kMjdOf1958),
                   std::min(ms, kLastMsOfDay)};
}

}  // namespace velmarod_tools
