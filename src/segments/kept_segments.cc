#include "segments/kept_segments.h"

#include <cstdlib>
#include <cstring>

HeldBytes::~HeldBytes() { std::free(data); }

bool ReserveHeld(HeldBytes& bytes, std::size_t capacity) {
    if (capacity <= bytes.capacity) return true;
    void* grown = std::realloc(bytes.data, capacity);
    if (grown == nullptr) return false;
    bytes.data = static_cast<unsigned char*>(grown);
    bytes.capacity = capacity;
    return true;
}

void FreeHeld(HeldBytes& bytes) {
    std::free(bytes.data);
    bytes.data = nullptr;
    bytes.size = 0;
    bytes.capacity = 0;
}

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
    if (!segment.recordsKept) return false;
    // Grown in steps that double, from 4 KB: a typical header takes a few kilobytes.
    std::size_t capacity = segment.records.capacity < 4096 ? 4096 : segment.records.capacity;
    while (capacity < segment.records.size + length) capacity *= 2;
    if (capacity > kKeptHeaderSize) capacity = kKeptHeaderSize;
    segment.recordsKept =
        FitsKeptHeader(segment.recordsLength) && ReserveHeld(segment.records, capacity);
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
