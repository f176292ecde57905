#include "segments/discovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "io/file.h"

namespace {

// Whether `name` stands for a segment file. A named pipe is never opened here: opening it would
// wait for a writer, and closing it again would end that writer's writes. Anything else is tried
// with the same open as the passes'; only a name that leads to nothing is missing.
bool Present(const std::string& name) {
    struct stat status {};
    if (stat(name.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) return true;
    errno = 0;
    const File file = OpenFile(name, "rb");
    const int error = errno;
    return file != nullptr || (error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG);
}

}  // namespace

std::string SegmentName(const std::string& prefix, int position) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "0%02d.bz2", position + 1);
    return prefix + suffix;
}

SegmentSet Discover(const std::string& prefix) {
    SegmentSet set;
    for (int p = 0; p < kSegmentCount; ++p) {
        const auto index = static_cast<std::size_t>(p);
        set.names[index] = SegmentName(prefix, p);
        set.present[index] = Present(set.names[index]);
        if (set.present[index]) {
            if (set.first < 0) set.first = p;
            set.last = p;
        }
    }
    return set;
}

bool IsPresentSegment(const SegmentSet& segments, const std::string& name) {
    struct stat target {};
    if (stat(name.c_str(), &target) != 0) return false;
    for (int p = 0; p < kSegmentCount; ++p) {
        const auto index = static_cast<std::size_t>(p);
        struct stat segment {};
        if (segments.present[index] && stat(segments.names[index].c_str(), &segment) == 0 &&
            segment.st_dev == target.st_dev && segment.st_ino == target.st_ino) {
            return true;
        }
    }
    return false;
}
