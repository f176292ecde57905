/*
 * Wraps libbzip2's read calls for one segment file, leaving the status of opening, reading and
 * taking unused bytes in `reader.status`. At a stream's end TakeUnused must come before
 * CloseStream, because the bytes it copies belong to the handle.
 */
#include "segments/reader.h"

#include <cstring>

// Runs before the members are destroyed, so the handle is closed while `file` is still open.
SegmentReader::~SegmentReader() { CloseStream(*this); }

bool OpenFile(SegmentReader& reader, const std::string& name) {
    reader.file = OpenFile(name, "rb");
    return reader.file != nullptr;
}

bool OpenStream(SegmentReader& reader, CarryOver* carry) {
    void* unused = carry != nullptr ? carry->bytes.data() : nullptr;
    const int count = carry != nullptr ? carry->count : 0;
    reader.stream = BZ2_bzReadOpen(&reader.status, reader.file.get(), 0, 0, unused, count);
    if (reader.status != BZ_OK) {
        CloseStream(reader);
        return false;
    }
    return true;
}

int Read(SegmentReader& reader, unsigned char* destination, int n) {
    return BZ2_bzRead(&reader.status, reader.stream, destination, n);
}

bool TakeUnused(SegmentReader& reader, CarryOver& carry) {
    void* unused = nullptr;
    int count = 0;
    BZ2_bzReadGetUnused(&reader.status, reader.stream, &unused, &count);
    if (reader.status != BZ_OK) return false;
    carry.count = count;
    if (count > 0) std::memcpy(carry.bytes.data(), unused, static_cast<std::size_t>(count));
    return true;
}

void CloseStream(SegmentReader& reader) {
    if (reader.stream == nullptr) return;
    // A separate status, so that closing leaves the last call's result in `reader.status`.
    int ignored = BZ_OK;
    BZ2_bzReadClose(&ignored, reader.stream);
    reader.stream = nullptr;
}
