// The fast path's bands that are not joined block by block: a segment that our decoder does not
// take, joined whole with libbzip2 on one thread, and the fill band of a missing segment.
#pragma once

#include "fastpath/fast_join.h"

// Joins the band of segment `position` whole with libbzip2, from its file's start, as the passes
// on one thread read it (its header records, then its image data, image_data.h), once no thread
// writes bytes of its blocks any more. Departs when that does not give exactly one band (the
// passes then report what they meet), or its header reads otherwise than before.
void RunLibbzip2Band(FastJoin& join, ThreadOwn& own, int position);

// Writes the fill band of the missing segment at `position`: bytes 0xFF.
void RunFill(FastJoin& join, ThreadOwn& own, int position);
