#include "driver/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fastpath/fast_path.h"
#include "hrit/header_pass.h"
#include "image/image_pass.h"
#include "io/file.h"
#include "parallel/threads.h"
#include "segments/discovery.h"
#include "segments/kept_segments.h"

namespace {

// The fixed buffers of the passes on one thread, about 200 KB in all. They live in static
// storage: off the stack, which may be small, and never short of memory, since nothing has to be
// allocated for them.
struct PassBuffers {
    WorkBuffer work;  // one header record, then one image line at a time
    CombinedHeader header;
    KeptSegments kept;  // each segment's reader, from the header pass to the image pass
};

// The join by the passes on one thread, from the start.
Outcome RunPasses(const SegmentSet& segments, std::FILE* output, const cache::Store& store) {
    static PassBuffers buffers;
    const Outcome outcome = RunHeaderPass(segments, output, buffers.kept, buffers.work,
                                          buffers.header, HasStore(store) ? &store : nullptr);
    if (!Succeeded(outcome)) return outcome;
    return RunImagePass(segments, buffers.header.facts, output, buffers.kept, buffers.work);
}

}  // namespace

Outcome Join(int argc, const char* const* argv, int threads, bool fastPath,
             const cache::Settings& cache) {
    if (argc != 2) return {ExitStatus::kNormal, kUsage};
    const std::string prefix = argv[1];
    // The fast path reads each segment through the file that discovery opened; the passes open
    // their own.
    OpenedSegments opened;
    const SegmentSet segments = Discover(prefix, fastPath ? &opened : nullptr);
    if (segments.first < 0) return {ExitStatus::kNoSegment, kNoInputFile};
    // Creating the output would truncate a segment that it names, before it is read.
    if (IsPresentSegment(segments, prefix, &opened)) {
        return {ExitStatus::kOutputOpen, kOpenOutputError};
    }
    // Locked for the whole run: a second run of the same prefix meanwhile ends at once, without
    // touching what this one writes.
    File output;
    errno = 0;
    OutputOpen outputOpen = OpenLockedOutput(prefix, output);
    if (outputOpen == OutputOpen::kFailed && (errno == EMFILE || errno == ENFILE) &&
        CloseOpened(opened)) {
        // The files kept for the fast path took the descriptor that the output would have had.
        outputOpen = OpenLockedOutput(prefix, output);
    }
    if (outputOpen != OutputOpen::kOpened) return {ExitStatus::kOutputOpen, kOpenOutputError};

    // Without it (none named, or it cannot be opened), every segment is decoded.
    cache::Store store;
    cache::OpenStore(cache, store);

    // The fast path writes each band at its place: into a regular file only. Whatever it does not
    // join, the passes on one thread join from the start, with the files it kept closed.
    FastPathEnd end = FastPathEnd::kHandedBack;
    if (fastPath && IsRegularFile(output.get())) {
        static CombinedHeader header;
        end = RunFastPath(segments, opened, output.get(), threads, header, nullptr,
                          HasStore(store) ? &store : nullptr);
    }
    CloseOpened(opened);
    switch (end) {
        case FastPathEnd::kJoined:
            break;
        case FastPathEnd::kHandedBack:
            if (const Outcome outcome = RunPasses(segments, output.get(), store);
                !Succeeded(outcome)) {
                return outcome;  // the output is closed on the way out
            }
            break;
        case FastPathEnd::kCutFailed:
            // What the threads wrote cannot be taken back: the join cannot be brought to what
            // the passes would have written.
            return {ExitStatus::kOutputWrite, kWriteOutputError};
    }

    // Every byte written must have reached the kernel before the run is called complete: the
    // flush and the close are checked, since a full disk is often noticed only here. The output is
    // not forced to disk (no fsync), as bzip2 and lbzip2 do not force theirs: a caller that must
    // have it there flushes it itself (sync(1) on the file and its directory).
    if (!CloseChecked(std::move(output))) return {ExitStatus::kOutputWrite, kWriteOutputError};
    return {ExitStatus::kNormal, kNormalEnd, segments.first, segments.last};
}

bool FastPathWanted() {
    const char* decoder = std::getenv("VELMAROD_DECODER");
    return decoder == nullptr || std::strcmp(decoder, "libbzip2") != 0;
}

ExitStatus Run(int argc, const char* const* argv) {
    const Outcome outcome =
        Join(argc, argv, ThreadCount(), FastPathWanted(), cache::SettingsFromEnvironment());
    std::fputs(MessageText(outcome).c_str(), stderr);
    return outcome.status;
}
