/*
 * Writes the image bands in parallel, or undoes the attempt. The threads share one Writing; each
 * runs WriteSome, which takes the next position from a common counter and hands it to WriteSegment
 * or WriteFill. Since a band's place depends on its position alone, bands may finish in any order.
 * A failure sets the shared stop flag, the other threads leave off when they see it, and the
 * output is then cut back to where the image data start.
 */
#include "image/bands_on_threads.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "image/segment_image.h"
#include "parallel/threads.h"

namespace {

struct Writing {
    const SegmentSet* segments = nullptr;
    const SegmentFacts* facts = nullptr;
    KeptSegments* kept = nullptr;
    Band band;
    int output = -1;  // descriptor
    off_t imageStart = 0;
    std::atomic<int> next{0};  // the next position to take
    std::atomic<bool> stop{false};
};

struct ThreadBuffers {
    WorkBuffer line;
    CarryOver carry;
};

// Writes all n bytes at `offset`. False when the file takes fewer (a full disk, say).
bool WriteAt(int descriptor, const unsigned char* bytes, std::size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t written = pwrite(descriptor, bytes, n, offset);
        // Interrupted before anything was written: the same bytes are tried again. A result of 0
        // counts as failure below, or the loop might never end.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        n -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

off_t BandOffset(const Writing& writing, int position) {
    // The position is widened first so that the product is not computed in int. With imageStart
    // 1000 and bands of 16 bytes, position 2 starts at 1032.
    return writing.imageStart + static_cast<off_t>(position) * writing.band.segmentBytes;
}

// Writes the fill band of the missing segment at `position`, several lines a write.
bool WriteFill(const Writing& writing, int position, WorkBuffer& buffer) {
    const auto lineBytes = static_cast<std::size_t>(writing.band.lineBytes);
    const std::size_t linesAWrite = kWorkBufferSize / lineBytes;
    std::memset(buffer.data(), 0xFF, linesAWrite * lineBytes);
    off_t at = BandOffset(writing, position);
    for (std::size_t left = static_cast<std::size_t>(writing.band.lines); left > 0;) {
        // 10 lines with 4 to a write go out as 4, 4 and 2. At least one line must fit the buffer,
        // or left would never shrink.
        const std::size_t lines = left < linesAWrite ? left : linesAWrite;
        if (!WriteAt(writing.output, buffer.data(), lines * lineBytes, at)) return false;
        at += static_cast<off_t>(lines * lineBytes);
        left -= lines;
    }
    return true;
}

// Decodes the present segment at `position` and writes its band, as the pass on one thread would
// copy it when nothing departs from the normal case. False on any departure.
bool WriteSegment(const Writing& writing, int position, WorkBuffer& buffer, CarryOver& carry) {
    const auto index = static_cast<std::size_t>(position);
    KeptSegment& kept = (*writing.kept)[index];
    SegmentStream& segment = kept.stream;
    std::uint64_t skip = 0;
    Pending pending;
    switch (FindImageStart(kept, writing.facts->headerLength[index], skip, pending)) {
        case ImageStart::kPending:
            break;
        case ImageStart::kReopen:
            if (!OpenRegularSegment(segment, writing.segments->names[index])) return false;
            Skip(segment, skip, buffer);
            break;
        case ImageStart::kInStream:
            Skip(segment, skip, buffer);
            break;
    }
    const std::int64_t bandBytes = writing.band.segmentBytes;
    const off_t at = BandOffset(writing, position);
    std::int64_t written = 0;
    for (;;) {
        // If the skip left a status other than BZ_OK, this loop is passed over, and the check
        // behind it rejects anything but BZ_STREAM_END.
        while (segment.status == BZ_OK) {
            if (writing.stop) return false;
            const int n = ReadPiece(segment, pending, buffer.data(), writing.band.lineBytes);
            if (segment.status != BZ_OK && segment.status != BZ_STREAM_END) return false;
            // Checked before the write, so that surplus bytes never land in the next band's place.
            if (n > bandBytes - written) return false;  // more image data than one band
            if (n > 0 && !WriteAt(writing.output, buffer.data(), static_cast<std::size_t>(n),
                                  at + written)) {
                return false;
            }
            written += n;
        }
        if (segment.status != BZ_STREAM_END) return false;
        if (HandOverStream(segment, carry) != HandOver::kOpened) return false;
        // A short band goes on with the next stream. A full one is done only when the handover
        // carried no bytes over; otherwise the next stream is read too, and any image byte in it
        // fails the band.
        if (written == bandBytes && carry.count == 0) {
            Release(kept);
            return true;
        }
    }
}

void WriteSome(void* context, int) {
    auto& writing = *static_cast<Writing*>(context);
    // Each thread's own buffers, on the heap: off its stack, which may be small, and taking memory
    // only while threads run.
    const std::unique_ptr<ThreadBuffers> buffers(new (std::nothrow) ThreadBuffers);
    if (buffers == nullptr) {
        writing.stop = true;
        return;
    }
    while (!writing.stop) {
        // The atomic increment gives each position to one thread only. Threads may push next
        // beyond last, which just ends them.
        const int p = writing.next++;
        if (p > writing.segments->last) return;
        const bool written = writing.segments->present[static_cast<std::size_t>(p)]
                                 ? WriteSegment(writing, p, buffers->line, buffers->carry)
                                 : WriteFill(writing, p, buffers->line);
        if (!written) writing.stop = true;
    }
}

}  // namespace

bool WriteBandsOnThreads(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                         KeptSegments& kept, int threads) {
    Writing writing;
    writing.segments = &segments;
    writing.facts = &facts;
    writing.kept = &kept;
    writing.band = BandOf(facts);
    writing.output = fileno(output);
    writing.imageStart = static_cast<off_t>(facts.combinedHeaderLength);
    // Checked before any thread starts, so a refusal here leaves the kept segments as they were.
    if (!IsRegularFile(output) || std::ferror(output) != 0 || writing.band.segmentBytes <= 0) {
        return false;
    }
    const int bands = segments.last + 1;
    // No more threads than bands: with last = 2, a request for 8 threads becomes 3.
    RunOnThreads(threads < bands ? threads : bands, WriteSome, &writing, writing.stop);
    if (!writing.stop) return true;
    ReleaseKept(kept);
    // pwrite does not move the descriptor's own offset, so only the file's length has to be undone
    // before another pass.
    static_cast<void>(ftruncate(writing.output, writing.imageStart));
    return false;
}
