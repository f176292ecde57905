#include "segments/kept_segments.h"

#include <cstring>

void StartKeeping(KeptSegment& segment) {
    segment.records.size = 0;
    segment.recordsKept = true;
    segment.recordsLength = 0;
    segment.headerWhole = false;
    segment.ahead.size = 0;
    segment.statusAfterAhead = BZ_OK;
}

bool KeepRecord(KeptSegment& segment, const unsigned char* record, std::size_t length) {
    segment.recordsLength += length;
    // A typical header takes a few kilobytes.
    segment.recordsKept = segment.recordsKept && FitsKeptHeader(segment.recordsLength) &&
                          GrowHeld(segment.records, length, 4096, kKeptHeaderSize);
    if (!segment.recordsKept) return false;
    std::memcpy(segment.records.data + segment.records.size, record, length);
    segment.records.size += length;
    return true;
}

void ReleaseKept(KeptSegment& segment) {
    CloseSegment(segment.stream);
    FreeHeld(segment.records);
    FreeHeld(segment.ahead);
    segment.recordsKept = false;
    segment.recordsLength = 0;
    segment.headerWhole = false;
    segment.statusAfterAhead = BZ_OK;
}

bool ReleaseAllKept(KeptSegments& kept, int except) {
    bool released = false;
    for (int p = 0; p < kSegmentCount; ++p) {
        if (p == except) continue;
        KeptSegment& segment = kept[static_cast<std::size_t>(p)];
        released = released || segment.stream.file != nullptr;
        ReleaseKept(segment);
    }
    return released;
}
