#include "segments/segment_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// Opens a handle on the segment's file, starting with the `carry` bytes. Sets `status`.
bool OpenHandle(SegmentStream& segment) {
    segment.handle = BZ2_bzReadOpen(&segment.status, segment.file.get(), 0, 0,
                                    segment.carry.bytes.data(), segment.carry.count);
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
    segment.carry.count = 0;
    segment.file = OpenFile(name, "rb");
    if (segment.file != nullptr && OpenHandle(segment)) return true;
    segment.file.reset();
    return false;
}

bool OpenRegularSegment(SegmentStream& segment, const std::string& name) {
    CloseSegment(segment);
    segment.carry.count = 0;
    const int descriptor = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        fcntl(descriptor, F_SETFL, 0) != 0) {
        close(descriptor);
        return false;
    }
    segment.file.reset(fdopen(descriptor, "rb"));
    if (segment.file == nullptr) {
        close(descriptor);
        return false;
    }
    if (OpenHandle(segment)) return true;
    segment.file.reset();
    return false;
}

int ReadBytes(SegmentStream& segment, unsigned char* destination, int n) {
    return BZ2_bzRead(&segment.status, segment.handle, destination, n);
}

HandOver HandOverStream(SegmentStream& segment) {
    void* unused = nullptr;
    int count = 0;
    BZ2_bzReadGetUnused(&segment.status, segment.handle, &unused, &count);
    if (segment.status != BZ_OK) {
        CloseHandle(segment);
        return HandOver::kReadFailed;
    }
    // The unused bytes live in the handle: copy them before it is closed.
    segment.carry.count = count;
    if (count > 0) std::memcpy(segment.carry.bytes.data(), unused, static_cast<std::size_t>(count));
    CloseHandle(segment);
    return OpenHandle(segment) ? HandOver::kOpened : HandOver::kOpenFailed;
}

bool OpenNextStream(SegmentStream& segment) { return OpenHandle(segment); }

void CloseSegment(SegmentStream& segment) {
    CloseHandle(segment);
    segment.file.reset();
}
