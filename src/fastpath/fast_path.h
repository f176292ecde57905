// The fast path of a join: the whole join on several threads with our own decoder, for the normal
// case only. The segments' headers are read side by side (header_stage.h), the combined header
// assembled from their records in segment order (header_assembly.h), the bands written side by
// side at their places (band_stage.h), and the combined header written last, so that a run killed
// on the way never leaves a file that looks joined.
//
// It commits nothing but the normal case: every present segment a regular file whose header reads
// whole, a usable combined header, bands of at least one line, every segment delivering exactly
// one band of image data (image_data.h, as the one-thread passes copy it), every write complete.
// On anything else it stops its threads, releases everything it holds and cuts the output back to
// empty: the passes on one thread then do the join from the start, and meet the same failure as
// they would have without it.
#pragma once

#include <cstdio>

#include "hrit/header_rules.h"
#include "segments/discovery.h"

enum class FastPathEnd {
    kJoined,      // the output holds the whole join
    kHandedBack,  // it departed from the normal case; the output is empty again
    kCutFailed,   // it departed, and the output could not be cut back: its bytes are unknown
};

// Tries the join of the present segments of `segments` into `output`, a regular file just created
// and still empty, on up to `threads` threads. `header` is room for the combined header while it
// is built; its contents afterwards are of no use. Nothing is left open or held on return.
FastPathEnd RunFastPath(const SegmentSet& segments, std::FILE* output, int threads,
                        CombinedHeader& header);
