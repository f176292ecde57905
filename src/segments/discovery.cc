#include "segments/discovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "io/file.h"

namespace {

// Whether `name` stands for a segment file, with the file opened in `file` (empty for a named
// pipe or a failed open) and, where the open failed, its error in `error`. A named pipe is never
// opened here: opening it would wait for a writer, and closing it again would end that writer's
// writes. Anything else is tried with the same open as the passes'; only a name that leads to
// nothing is missing.
bool Present(const std::string& name, File& file, int& error) {
    error = 0;
    struct stat status {};
    if (stat(name.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) return true;
    errno = 0;
    file = OpenFile(name, "rb");
    if (file == nullptr) error = errno;
    return file != nullptr || (error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG);
}

}  // namespace

std::string SegmentName(const std::string& prefix, int position) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "0%02d.bz2", position + 1);
    return prefix + suffix;
}

SegmentSet Discover(const std::string& prefix, OpenedSegments* keep) {
    SegmentSet set;
    if (keep != nullptr) CloseOpened(*keep);
    for (int p = 0; p < kSegmentCount; ++p) {
        const auto index = static_cast<std::size_t>(p);
        set.names[index] = SegmentName(prefix, p);
        File file;
        int error = 0;
        set.present[index] = Present(set.names[index], file, error);
        if (keep != nullptr && (error == EMFILE || error == ENFILE)) {
            // The files kept take descriptors that the rest of the run would have had.
            CloseOpened(*keep);
            keep = nullptr;
        }
        if (keep != nullptr) keep->files[index] = std::move(file);
        if (set.present[index]) {
            if (set.first < 0) set.first = p;
            set.last = p;
        }
    }
    return set;
}

bool CloseOpened(OpenedSegments& opened) {
    bool any = false;
    for (File& file : opened.files) {
        any = any || file != nullptr;
        file.reset();
    }
    return any;
}

bool IsPresentSegment(const SegmentSet& segments, const std::string& name,
                      const OpenedSegments* opened) {
    struct stat target {};
    if (stat(name.c_str(), &target) != 0) return false;
    for (int p = 0; p < kSegmentCount; ++p) {
        const auto index = static_cast<std::size_t>(p);
        if (!segments.present[index]) continue;
        std::FILE* const kept = opened != nullptr ? opened->files[index].get() : nullptr;
        struct stat segment {};
        const int looked = kept != nullptr ? fstat(fileno(kept), &segment)
                                           : stat(segments.names[index].c_str(), &segment);
        if (looked == 0 && segment.st_dev == target.st_dev && segment.st_ino == target.st_ino) {
            return true;
        }
    }
    return false;
}
