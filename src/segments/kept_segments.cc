#include "segments/kept_segments.h"

bool ReleaseKept(KeptSegments& kept, int except) {
    bool released = false;
    for (int p = 0; p < kSegmentCount; ++p) {
        KeptSegment& segment = kept[static_cast<std::size_t>(p)];
        if (p == except || segment.stream.file == nullptr) continue;
        CloseSegment(segment.stream);
        released = true;
    }
    return released;
}
