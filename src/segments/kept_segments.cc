#include "segments/kept_segments.h"

#include <cstdlib>

HeaderBytes::~HeaderBytes() { std::free(data); }

bool Reserve(HeaderBytes& bytes, std::size_t size, std::size_t limit) {
    if (size <= bytes.capacity) return true;
    if (size > limit) return false;
    std::size_t capacity = bytes.capacity < 4096 ? 4096 : bytes.capacity * 2;
    if (capacity < size) capacity = size;
    if (capacity > limit) capacity = limit;
    void* grown = std::realloc(bytes.data, capacity);
    if (grown == nullptr) return false;
    bytes.data = static_cast<unsigned char*>(grown);
    bytes.capacity = capacity;
    return true;
}

void Free(HeaderBytes& bytes) {
    std::free(bytes.data);
    bytes.data = nullptr;
    bytes.capacity = 0;
}

void Release(KeptSegment& segment) {
    CloseSegment(segment.stream);
    segment.headerReady = false;
    segment.headerKept = false;
    segment.aheadCount = 0;
    segment.aheadStatus = BZ_OK;
    Free(segment.headerBytes);
}

bool ReleaseKept(KeptSegments& kept, int except) {
    bool released = false;
    for (int p = 0; p < kSegmentCount; ++p) {
        KeptSegment& segment = kept[static_cast<std::size_t>(p)];
        if (p == except) continue;
        released = released || segment.stream.file != nullptr;
        Release(segment);
    }
    return released;
}

void ReleaseFrom(KeptSegments& kept, int first) {
    for (int p = first; p < kSegmentCount; ++p) Release(kept[static_cast<std::size_t>(p)]);
}
