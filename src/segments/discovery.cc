#include "segments/discovery.h"

#include <cstdio>

#include "io/file.h"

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
        set.present[index] = OpenFile(set.names[index], "rb") != nullptr;
        if (set.present[index]) {
            if (set.first < 0) set.first = p;
            set.last = p;
        }
    }
    return set;
}
