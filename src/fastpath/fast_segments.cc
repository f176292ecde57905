/*
 * Drops what reading a segment's header left behind.
 */
#include "fastpath/fast_segments.h"

void ReleaseFast(FastSegment& segment) {
    CloseReader(segment.reader);
    ForgetRecords(segment.records);
    // Frees memory only, crediting no budget.
    FreeHeld(segment.rest);
    segment.headerWhole = false;
}
