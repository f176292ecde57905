#include "driver/run.h"

#include <cstdio>
#include <string>

#include "hrit/header_pass.h"
#include "image/image_pass.h"
#include "segments/discovery.h"
#include "segments/file.h"
#include "segments/reader.h"

ExitStatus Run(int argc, const char* const* argv) {
    if (argc != 2) {
        Say(kUsage);
        return ExitStatus::kNormal;
    }
    const std::string prefix = argv[1];
    const SegmentSet segments = Discover(prefix);
    if (segments.first < 0) {
        Say(kNoInputFile);
        return ExitStatus::kNoSegment;
    }
    File output = OpenFile(prefix, "wb");
    if (!output) {
        Say(kOpenOutputError);
        return ExitStatus::kOutputOpen;
    }

    // Shared by both passes: one header record, then one image line at a time.
    static WorkBuffer work;
    SegmentFacts facts;
    ExitStatus status = RunHeaderPass(segments, output.get(), work, facts);
    if (status == ExitStatus::kNormal) status = RunImagePass(segments, facts, output.get(), work);
    if (status != ExitStatus::kNormal) return status;  // the output is closed on the way out

    // Everything written must be on disk before the run is called complete.
    if (!CloseChecked(std::move(output))) {
        Say(kWriteOutputError);
        return ExitStatus::kOutputWrite;
    }
    std::fprintf(stderr, kNormalEnd, segments.first + 1, segments.last + 1);
    return ExitStatus::kNormal;
}
