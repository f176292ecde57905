// Discovery of the segment files of one image.
//
// An image arrives as up to ten segment files named by a common prefix followed by "001.bz2" to
// "010.bz2". Discovery builds the ten names and notes which of them stand for a file.
#pragma once

#include <array>
#include <string>

inline constexpr int kSegmentCount = 10;

// The segment files of one image; positions 0..9 stand for segment numbers 1..10.
struct SegmentSet {
    std::array<std::string, kSegmentCount> names;  // prefix + "0%02d.bz2", built for every position
    std::array<bool, kSegmentCount> present{};     // the name stands for a file (see Discover)
    int first = -1;                                // lowest present position, -1 when none
    int last = -1;                                 // highest present position, -1 when none
};

// The number of bands of the joined image, M: the segment number of the last present segment,
// which counts the missing ones before it too. At least 1 when a segment is present.
inline int BandCount(const SegmentSet& segments) { return segments.last + 1; }

// The name of the segment file at `position` (0..9) for `prefix`, used byte for byte, of any
// length.
std::string SegmentName(const std::string& prefix, int position);

// Builds the ten names and notes which are present: a name is missing only when opening it with
// "rb" fails because nothing is there (no such file, a path through something that is not a
// directory, a name too long for the file system). A file that exists but cannot be opened (no
// right to read it, a link loop, a socket, no free descriptor) is present, and the pass that
// opens it then reports the failure. Each file is opened and closed again at once, except a named
// pipe, which is present without being opened. Never fails; `first` is -1 when none is present.
SegmentSet Discover(const std::string& prefix);

// Whether `name` is the same file (device and inode) as one of the present segments of
// `segments`, under whatever name. False when `name` does not exist.
bool IsPresentSegment(const SegmentSet& segments, const std::string& name);
