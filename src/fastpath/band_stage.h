// The fast path's bands that are not joined block by block: whole segments and fill bands.
//
// A segment that our decoder does not take is joined whole with libbzip2 on one thread, and the
// band of a missing segment is filled as the image pass fills it.
#pragma once

#include "fastpath/fast_join.h"

// Joins the band of segment `position` whole with libbzip2, from its file's start, as the passes
// on one thread read it (its header records, then its image data, image_data.h), once no thread
// writes bytes of its blocks any more; the thread's decoder gives its memory back first. Departs
// when the file cannot be read from its start, when that does not give exactly one band (the
// passes then report what they meet), or when its header reads otherwise than before.
void RunLibbzip2Band(FastJoin& join, ThreadOwn& own, int position) EXCLUDES(join.mutex);

// Writes the fill band of the missing segment at `position` (WriteFillBand, image_data.h), in
// pieces of as many whole lines as the thread's buffer holds. Departs when a piece is not written.
void RunFill(FastJoin& join, ThreadOwn& own, int position) EXCLUDES(join.mutex);
