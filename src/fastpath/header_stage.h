// The fast path's header stage: each segment's header read, then the combined header assembled.
//
// Each segment's header is read with our decoder (with libbzip2 where ours does not take it);
// once every header is in, the combined header is assembled from their records in segment order
// (header_assembly.h) and the bands are set going.
#pragma once

#include "fastpath/fast_join.h"

// The header unit of segment `position`: takes its file as discovery opened it (a regular file
// only; every unit of the segment reads through that one opening), queues its scan, reads its
// header records up to the closing record with our decoder, then the rest of the block that holds
// that record: where every header is being read already, or there are threads for all of them,
// this thread waits for the combined header and writes that rest at its place itself; else it is
// held within the budget (beyond it, that block is decoded once more with the others). Where our
// decoder does not read the header whole, it is read with libbzip2 and the segment is joined whole
// with libbzip2. The last header in assembles the combined header and queues the bands. Departs
// where the file is not a regular file or was not opened by discovery, where libbzip2 cannot read
// the header either (a header that does not end within the file's first stream, records that do not
// fit what is kept of them), where the combined header cannot be used, or where the bands have no
// lines.
void RunHeader(FastJoin& join, ThreadOwn& own, int position) EXCLUDES(join.mutex);
