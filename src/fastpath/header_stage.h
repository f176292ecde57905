// The fast path's header stage: each segment's header read with our decoder (with libbzip2 where
// ours does not take it), then, once every header is in, the combined header assembled from their
// records in segment order (header_assembly.h) and the bands set going.
#pragma once

#include "fastpath/fast_join.h"

// The header unit of segment `position`: opens its file (a regular file only) once for the whole
// join, queues its scan, reads its header records up to the closing record with our decoder, then
// the rest of the block that holds that record (held within the budget; beyond it, that block is
// decoded once more with the others). Where our decoder does not read the header whole, it is read
// with libbzip2 and the segment is joined whole with libbzip2. The last header in assembles the
// combined header and queues the bands. Departs where the file is not a regular file or cannot be
// opened, where libbzip2 cannot read the header either, where the records do not fit what is kept
// of them, or where the combined header cannot be used.
void RunHeader(FastJoin& join, ThreadOwn& own, int position);
