// velmarod-warm: decodes segment files into the cache of decoded segments that VELMAROD_CACHE
// names, ahead of their join (warm.h).
#include <cstdio>

#include "outcome/warm_outcome.h"
#include "parallel/threads.h"
#include "warm/warm.h"

// Warms the paths in one call, then writes a message to stderr for each one not cached; a single
// such path makes the exit status kNotCached.
int main(int argc, char** argv) {
    const cache::Settings settings = cache::SettingsFromEnvironment();
    if (argc < 2 || settings.directory.empty()) {
        std::fputs(kWarmUsage, stderr);
        return static_cast<int>(WarmStatus::kUsage);
    }
    const std::vector<std::string> paths(argv + 1, argv + argc);
    cache::Store store;
    // The outcome needs no check here: without a store, WarmSegment returns kNoDirectory, which
    // the loop below reports.
    cache::OpenStore(settings, store);
    const std::vector<WarmEnd> ends = WarmSegments(store, paths, ThreadCount());
    WarmStatus status = WarmStatus::kCached;
    // WarmSegments returns one end per path, in the same order, even without memory for its
    // buffer.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (const char* why = WhyNotCached(ends[i]); why != nullptr) {
            std::fprintf(stderr, kWarmNotCached, paths[i].c_str(), why);
            status = WarmStatus::kNotCached;
        }
    }
    return static_cast<int>(status);
}
