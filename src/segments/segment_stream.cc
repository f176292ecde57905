#include "segments/segment_stream.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// Opens a handle on the segment's file, starting with `count` carried bytes. Sets `status`.
bool OpenHandle(SegmentStream& segment, const unsigned char* carried, int count) {
    void* unused = const_cast<unsigned char*>(carried);  // only read: the handle takes a copy
    segment.handle = BZ2_bzReadOpen(&segment.status, segment.file.get(), 0, 0, unused, count);
    if (segment.status == BZ_OK) return true;
    segment.handle = nullptr;
    return false;
}

void CloseHandle(SegmentStream& segment) {
    if (segment.handle == nullptr) return;
    int ignored = BZ_OK;
    BZ2_bzReadClose(&ignored, segment.handle);
    segment.handle = nullptr;
}

}  // namespace

SegmentStream::~SegmentStream() { CloseSegment(*this); }

bool OpenSegment(SegmentStream& segment, const std::string& name) {
    CloseSegment(segment);
    segment.file = OpenFile(name, "rb");
    if (segment.file != nullptr && OpenHandle(segment, nullptr, 0)) return true;
    segment.file.reset();
    return false;
}

bool OpenRegularSegment(SegmentStream& segment, const std::string& name) {
    CloseSegment(segment);
    // Looked at before it is opened, since opening a named pipe waits for a writer; and once more
    // after, in case the name now stands for another file.
    struct stat status {};
    if (stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    segment.file = OpenFile(name, "rb");
    if (segment.file == nullptr || fstat(fileno(segment.file.get()), &status) != 0 ||
        !S_ISREG(status.st_mode) || !OpenHandle(segment, nullptr, 0)) {
        segment.file.reset();
        return false;
    }
    return true;
}

int ReadBytes(SegmentStream& segment, unsigned char* destination, int n) {
    return BZ2_bzRead(&segment.status, segment.handle, destination, n);
}

HandOver HandOverStream(SegmentStream& segment, CarryOver& carry) {
    void* unused = nullptr;
    int count = 0;
    BZ2_bzReadGetUnused(&segment.status, segment.handle, &unused, &count);
    if (segment.status != BZ_OK) {
        CloseHandle(segment);
        return HandOver::kReadFailed;
    }
    // The unused bytes live in the handle: copy them before it is closed.
    carry.count = count;
    if (count > 0) std::memcpy(carry.bytes.data(), unused, static_cast<std::size_t>(count));
    CloseHandle(segment);
    return OpenNextStream(segment, carry) ? HandOver::kOpened : HandOver::kOpenFailed;
}

bool OpenNextStream(SegmentStream& segment, const CarryOver& carry) {
    return OpenHandle(segment, carry.bytes.data(), carry.count);
}

void CloseSegment(SegmentStream& segment) {
    CloseHandle(segment);
    segment.file.reset();
}
