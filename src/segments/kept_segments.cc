#include "segments/kept_segments.h"

bool ReleaseKept(KeptSegments& kept, int except) {
    bool released = false;
    for (int p = 0; p < kSegmentCount; ++p) {
        KeptSegment& segment = kept[static_cast<std::size_t>(p)];
        if (p == except) continue;
        segment.headerReady = false;
        if (segment.stream.file == nullptr) continue;
        CloseSegment(segment.stream);
        released = true;
    }
    return released;
}

void ReleaseFrom(KeptSegments& kept, int first) {
    for (int p = first; p < kSegmentCount; ++p) {
        KeptSegment& segment = kept[static_cast<std::size_t>(p)];
        segment.headerReady = false;
        CloseSegment(segment.stream);
    }
}
