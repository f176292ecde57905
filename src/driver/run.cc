#include "driver/run.h"

#include <cstdio>
#include <string>

#include "hrit/header_pass.h"
#include "image/image_pass.h"
#include "io/file.h"
#include "parallel/threads.h"
#include "segments/discovery.h"
#include "segments/kept_segments.h"

namespace {

// The fixed buffers of a run, about 140 KB in all. They live in static storage: off the stack,
// which may be small, and never short of memory, since nothing has to be allocated for them.
struct RunBuffers {
    WorkBuffer work;  // one header record, then one image line at a time
    HeaderBuffers header;
    KeptSegments kept;  // each segment's stream, from the header pass to the image pass
    CarryOver carry;    // compressed bytes handed from one bzip2 stream to the next
};

}  // namespace

Outcome Join(int argc, const char* const* argv, int threads) {
    if (argc != 2) return {ExitStatus::kNormal, kUsage};
    const std::string prefix = argv[1];
    const SegmentSet segments = Discover(prefix);
    if (segments.first < 0) return {ExitStatus::kNoSegment, kNoInputFile};
    // Creating the output would truncate a segment that it names, before it is read.
    if (IsPresentSegment(segments, prefix)) return {ExitStatus::kOutputOpen, kOpenOutputError};
    File output = OpenFile(prefix, "wb");
    if (!output) return {ExitStatus::kOutputOpen, kOpenOutputError};

    static RunBuffers buffers;
    SegmentFacts facts;
    Outcome outcome = RunHeaderPass(segments, output.get(), buffers.kept, buffers.work,
                                    buffers.header, facts, threads);
    if (Succeeded(outcome)) {
        outcome = RunImagePass(segments, facts, output.get(), buffers.kept, buffers.work,
                               buffers.carry, threads);
    }
    if (!Succeeded(outcome)) return outcome;  // the output is closed on the way out

    // Everything written must be on disk before the run is called complete.
    if (!CloseChecked(std::move(output))) return {ExitStatus::kOutputWrite, kWriteOutputError};
    return {ExitStatus::kNormal, kNormalEnd, segments.first + 1, segments.last + 1};
}

ExitStatus Run(int argc, const char* const* argv) {
    const Outcome outcome = Join(argc, argv, ThreadCount());
    std::fputs(MessageText(outcome).c_str(), stderr);
    return outcome.status;
}
