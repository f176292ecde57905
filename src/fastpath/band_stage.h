// The fast path's last stage: the segments decoded side by side with our decoder, each band
// written at its place in the output, the fill bands likewise.
#pragma once

#include <sys/types.h>

#include "fastpath/fast_segments.h"
#include "hrit/header_rules.h"
#include "segments/discovery.h"

// Writes every band, 0 to `last`, of `segments` into the regular output `descriptor`, its image
// data starting at `imageStart`, on up to `threads` threads: the image data of each present
// segment from where its header was read in `fast` (image_data.h, as the passes on one thread copy
// them), a fill band for each missing one. True when every band was written whole; false at the
// first departure from the normal case (a segment that does not deliver exactly one band, a further
// stream behind a whole band, a refusal of our decoder, a failed write, a thread or memory that
// cannot be had). Each present segment is released once its band is written.
bool WriteBands(const SegmentSet& segments, FastSegments& fast, const SegmentFacts& facts,
                int descriptor, off_t imageStart, int threads);
