/*
 * Gives up what segments hold between passes, closing both kinds of reader whichever one was in
 * use.
 */
#include "segments/kept_segments.h"

void ReleaseKept(KeptSegment& segment) {
    CloseReader(segment.reader);
    CloseReader(segment.cached);
    ForgetRecords(segment.records);
}

bool ReleaseAllKept(KeptSegments& kept, int except) {
    bool released = false;
    for (int p = 0; p < kSegmentCount; ++p) {
        if (p == except) continue;
        KeptSegment& segment = kept[static_cast<std::size_t>(p)];
        // Looked at before ReleaseKept, which sets `file` to null.
        released = released || segment.reader.file != nullptr || IsOpen(segment.cached);
        ReleaseKept(segment);
    }
    return released;
}
