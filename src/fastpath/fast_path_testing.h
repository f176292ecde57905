// What the fast path's tests share: typical segments, and joins through the driver or the fast path.
//
// A join on the fast path alone is discovery, keeping the files it opens, then RunFastPath with
// them; AroundMiddle lays a segment's streams around a middle piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/run.h"
#include "fastpath/fast_path.h"
#include "fixture.h"
#include "io/file.h"
#include "segments/discovery.h"

namespace fast_path_testing {

using fixture::Compress;
using fixture::Header;
using fixture::ImageBytes;
using fixture::TypicalRecords;

// Typical segment `number` of NC 4 x NL 2: its header, then `imageBytes` image bytes.
inline std::string Content(int number, std::size_t imageBytes = 16, std::uint16_t lines = 2) {
    return Header(TypicalRecords(number, 4, lines)) + ImageBytes(number, imageBytes);
}

// A join through the driver, with or without the fast path.
struct Joined {
    ExitStatus status;
    std::string err;
    std::string output;
};

inline Joined JoinOnce(const std::string& prefix, int threads, bool fastPath) {
    const char* argv[] = {"velmarod", prefix.c_str(), nullptr};
    const Outcome outcome = Join(2, argv, threads, fastPath);
    return {outcome.status, MessageText(outcome), fixture::ReadFile(prefix)};
}

// A join on the fast path alone, on `threads` threads: how it ended, what it reported and the
// output it left.
struct FastJoined {
    FastPathEnd end = FastPathEnd::kHandedBack;
    FastPathReport report;
    std::string output;
};

inline FastJoined FastJoinOnce(const std::string& prefix, int threads) {
    FastJoined joined;
    OpenedSegments opened;
    const SegmentSet segments = Discover(prefix, &opened);
    File output = OpenFile(prefix, "wb");
    EXPECT_TRUE(output);
    if (!output) return joined;
    static CombinedHeader header;
    joined.end = RunFastPath(segments, opened, output.get(), threads, header, &joined.report);
    output.reset();
    joined.output = fixture::ReadFile(prefix);
    return joined;
}

// A segment file of `number` made of compressed pieces around `middle`: its header and `before`
// image bytes in a stream of their own, then the file `middle` (whose content is `middleContent`),
// then a stream of as many image bytes as make whole lines of NC 4.
inline std::string AroundMiddle(int number, std::size_t before, const std::string& middle,
                                const std::string& middleContent) {
    const std::size_t lines = (before + middleContent.size()) / 8 + 1;
    const std::string header = Header(TypicalRecords(number, 4, static_cast<std::uint16_t>(lines)));
    const std::size_t after = lines * 8 - before - middleContent.size();
    return Compress(header + ImageBytes(number, before)) + middle +
           Compress(ImageBytes(number + 100, after));
}

}  // namespace fast_path_testing
