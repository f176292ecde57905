#include "segments/kept_segments.h"

void ReleaseKept(KeptSegment& segment) {
    CloseReader(segment.reader);
    ForgetRecords(segment.records);
}

bool ReleaseAllKept(KeptSegments& kept, int except) {
    bool released = false;
    for (int p = 0; p < kSegmentCount; ++p) {
        if (p == except) continue;
        KeptSegment& segment = kept[static_cast<std::size_t>(p)];
        released = released || segment.reader.file != nullptr;
        ReleaseKept(segment);
    }
    return released;
}
