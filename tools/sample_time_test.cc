/*
 * Checks the time functions against literal day numbers, seconds and milliseconds. The first test
 * covers the parser, with valid dates and with texts that break one rule each; the second covers
 * the line times and the conversion to CDS time, including scans and roundings that reach
 * midnight.
 */
#include "sample_time.h"

#include <gtest/gtest.h>

namespace velmarod_tools {
namespace {

TEST(SampleTimeTest, TimeStampsGiveTheModifiedJulianDayAndSecond) {
    const struct {
        const char* text;
        bool valid;
        std::int64_t mjdDays;
        int secondOfDay;
    } cases[] = {
        {"195801010000", true, 36204, 0},  // CDS day 0
        {"200002292350", true, 51603, 85800}, {"202402290000", true, 60369, 0},
        {"202612150000", true, 61389, 0},     {"209912312359", true, 88068, 86340},
        {"202602290000", false, 0, 0},  // no leap year
        {"202604310000", false, 0, 0},        {"202600010000", false, 0, 0},
        {"202612000000", false, 0, 0},        {"195712312359", false, 0, 0},  // before CDS day 0
        {"210001010000", false, 0, 0},        {"202612152400", false, 0, 0},
        {"202612150060", false, 0, 0},        {"20261215000", false, 0, 0},
        {"2026121500000", false, 0, 0},       {"2026-2150000", false, 0, 0},
        {"20261215000a", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ScanStart> start = ParseTimeStamp(c.text);
        // Fatal on a mismatch, so that start is never dereferenced below while empty.
        ASSERT_EQ(start.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(start->mjdDays, c.mjdDays);
        EXPECT_EQ(start->secondOfDay, c.secondOfDay);
    }
}

TEST(SampleTimeTest, LinesAreSpreadOverTheScanAndConvertToCdsTime) {
    // Starting at 23:50 makes the 1500 s scan cross midnight.
    const ScanStart start{61389, 23 * 3600 + 50 * 60};
    EXPECT_DOUBLE_EQ(LineTimeMjd(start, 2750, 0), 61389.0 + 85800.0 / 86400.0);
    EXPECT_DOUBLE_EQ(LineTimeMjd(start, 2750, 1375), 61389.0 + 86550.0 / 86400.0);
    // A line equal to the size gives the full 1500 s: 87300 s is one day and 900 s.
    EXPECT_DOUBLE_EQ(LineTimeMjd(start, 40, 40), 61390.0 + 900.0 / 86400.0);

    const struct {
        double mjd;
        std::uint64_t day;
        std::uint64_t msOfDay;
    } cases[] = {
        {36204.0, 0, 0},
        {61389.0, 25185, 0},
        {61389.5, 25185, 43200000},
        {61389.0 + 0.0004 / 86400.0, 25185, 0},             // rounded to the millisecond
        {61389.0 + 86399.9996 / 86400.0, 25185, 86399999},  // not into the next day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mjd);
        const CdsTime time = ToCdsTime(c.mjd);
        EXPECT_EQ(time.day, c.day);
        EXPECT_EQ(time.msOfDay, c.msOfDay);
    }
}

}  // namespace
}  // namespace velmarod_tools
