// Discovery of the segment files of one image.
//
// An image arrives as up to ten segment files named by a common prefix followed by "001.bz2" to
// "010.bz2". Discovery builds the ten names and notes which files can be opened for reading.
#pragma once

#include <array>
#include <string>

inline constexpr int kSegmentCount = 10;

// The segment files of one image; positions 0..9 stand for segment numbers 1..10.
struct SegmentSet {
    std::array<std::string, kSegmentCount> names;  // prefix + "0%02d.bz2", built for every position
    std::array<bool, kSegmentCount> present{};     // the file could be opened for reading
    int first = -1;                                // lowest present position, -1 when none
    int last = -1;                                 // highest present position, -1 when none
};

// The name of the segment file at `position` (0..9) for `prefix`, used byte for byte, of any
// length.
std::string SegmentName(const std::string& prefix, int position);

// Builds the ten names and tries to open each with "rb", closing it again at once. A file that
// cannot be opened, for whatever reason (a name the file system refuses included), is missing.
// Never fails; `first` is -1 when no file is present.
SegmentSet Discover(const std::string& prefix);
