/*
 * Derives image size, band size and file names from the options alone, so they agree wherever they
 * are used.
 */
#include "sample_options.h"

#include <cstdio>

namespace velmarod_tools {

int ImageSize(const SampleOptions& options) {
    if (options.size > 0) return options.size;
    return options.kind == SampleKind::kVisible ? kVisibleSize : kInfraredSize;
}

std::uint64_t BandImageBytes(const SampleOptions& options) {
    const auto size = static_cast<std::uint64_t>(ImageSize(options));
    // Two bytes per pixel: 40 columns by 4 lines give 320 bytes.
    return size * static_cast<std::uint64_t>(BandLines(ImageSize(options))) * 2;
}

const char* ChannelName(SampleKind kind) { return kind == SampleKind::kVisible ? "VIS" : "IR1"; }

std::string SegmentPrefix(const SampleOptions& options) {
    return "IMG_FD01" + std::string(ChannelName(options.kind)) + "_" + options.timeStamp + "_";
}

std::string SegmentFileName(const SampleOptions& options, int segment) {
    char suffix[16];
    // The literal zero makes three digits for 1 to 99: 1 gives 001, 10 gives 010.
    std::snprintf(suffix, sizeof suffix, "0%02d.bz2", segment);
    return SegmentPrefix(options) + suffix;
}

}  // namespace velmarod_tools
