// What the passes on one thread keep of each present segment between their two passes.
//
// From the header pass to the image pass, each present segment keeps its reader, open right
// behind the header records it read, and those records. A kept reader can be released at any
// time, when its descriptor or its memory is needed; the segment is then opened again for its
// image data and its header skipped. A segment found in the cache of decoded segments is read
// from its entry instead (`cached` open, `reader` closed); released, it is read with libbzip2
// again.
#pragma once

#include <array>

#include "segments/cache_reader.h"
#include "segments/discovery.h"
#include "segments/header_records.h"
#include "segments/libbzip2_reader.h"

struct KeptSegment {
    Libbzip2Reader reader;  // open right behind `records` while the segment is kept
    CacheReader cached;     // the same, when the segment is read from the cache instead
    HeaderRecords records;
};

using KeptSegments = std::array<KeptSegment, kSegmentCount>;

// Closes the segment's reader and gives back its records.
void ReleaseKept(KeptSegment& segment);

// Releases every segment but the one at position `except` (-1: every segment). True when the
// file of one of them was open.
bool ReleaseAllKept(KeptSegments& kept, int except = -1);
