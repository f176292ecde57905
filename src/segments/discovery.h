// Discovery of the segment files of one image, and the files it opened, kept for the fast path.
//
// An image arrives as up to ten segment files named by a common prefix followed by "001.bz2" to
// "010.bz2". Discovery builds the ten names and notes which of them stand for a file; asked to, it
// keeps the files it opened on the way, so that the fast path reads each through the one opening.
#pragma once

#include <array>
#include <string>

#include "io/file.h"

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

// The present segment files that discovery opened ("rb") and kept, by position: empty where a
// segment is missing, was not opened (a named pipe, or an open that failed) or was not kept.
struct OpenedSegments {
    std::array<File, kSegmentCount> files;
};

// Builds the ten names and notes which are present: a name is missing only when opening it with
// "rb" fails because nothing is there (no such file, a path through something that is not a
// directory, a name too long for the file system). A file that exists but cannot be opened (no
// right to read it, a link loop, a socket, no free descriptor) is present, and the pass that
// opens it then reports the failure. A named pipe is present without being opened. Each other
// file is opened and closed again at once, or, with `keep`, kept open there; should an open find
// no free descriptor, every file kept is closed and none is kept from there on, so that what is
// present never depends on `keep`. Never fails; `first` is -1 when none is present.
SegmentSet Discover(const std::string& prefix, OpenedSegments* keep = nullptr);

// Closes every file of `opened`. Whether any was open.
bool CloseOpened(OpenedSegments& opened);

// Whether `name` is the same file (device and inode) as one of the present segments of
// `segments`, under whatever name: each looked at through its file in `opened` where one is kept
// there, else by its name. False when `name` does not exist.
bool IsPresentSegment(const SegmentSet& segments, const std::string& name,
                      const OpenedSegments* opened = nullptr);
