#include "fastpath/fast_path.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "bzip2/decoder.h"
#include "hrit/fields.h"
#include "hrit/record.h"
#include "image/image_data.h"
#include "parallel/threads.h"
#include "segments/kept_segments.h"

namespace {

// Memory. A join on the fast path holds, at most, one decoder for each thread (4.7 MB for blocks of
// 900 kB) and the rest of the tool (buffers, the headers, the program itself: under 5 MB); and
// for each segment between reading its header and writing its band, the decoded bytes of the
// block that ended its header not yet read (as a rule some 900 kB; more where a run-length coding
// stretched them). Those are held only within a budget: what remains of 24 MB on up to two
// threads, and of 4 MB more for each further thread, after the decoders and the rest of the tool;
// and no more than 2 MB for one segment. A block's rest that does not fit is not held: that block
// is decoded once more when the band is written.
constexpr std::size_t kMemoryOnTwoThreads = 24 << 20;
constexpr std::size_t kMemoryPerFurtherThread = 4 << 20;
constexpr std::size_t kMemoryPerDecoder = 4'700'000;
constexpr std::size_t kMemoryBesides = 5 << 20;
constexpr std::size_t kRestOfBlockMost = 2 << 20;

// The bytes that `threads` threads may hold of the segments' blocks behind their headers.
std::size_t HeldBudget(int threads) {
    const auto n = static_cast<std::size_t>(threads);
    const std::size_t bound =
        kMemoryOnTwoThreads + (n > 2 ? (n - 2) * kMemoryPerFurtherThread : 0);
    const std::size_t taken = n * kMemoryPerDecoder + kMemoryBesides;
    return bound > taken ? bound - taken : 0;
}

// Each thread's own decoder and buffers, on the heap: off its stack, which may be small, and taking
// memory only while threads run.
struct ThreadBuffers {
    bzip2::Decoder decoder;
    WorkBuffer work;
    CarryOver carry;
};

// What the threads of one stage share.
struct Stage {
    const SegmentSet* segments = nullptr;
    KeptSegments* kept = nullptr;
    // Bands: their geometry, where each segment's image data start, where they go.
    const SegmentFacts* facts = nullptr;
    Band band;
    int descriptor = -1;
    off_t imageStart = 0;
    std::atomic<int> next{0};  // the next position to take
    std::atomic<bool> stop{false};
    // Headers: the bytes of the budget for held blocks not yet taken (see HeldBudget).
    std::atomic<std::size_t> heldRoom{0};
};

// Takes up to `most` bytes from what remains of the budget `room`; returns how many.
std::size_t TakeFromBudget(std::atomic<std::size_t>& room, std::size_t most) {
    std::size_t left = room.load();
    std::size_t taken = 0;
    do {
        taken = left < most ? left : most;
    } while (!room.compare_exchange_weak(left, left - taken));
    return taken;
}

// The number of threads for `tasks` tasks: no more than there are tasks.
int ThreadsFor(int threads, int tasks) { return threads < tasks ? threads : tasks; }

// The address space that the fast path needs at most, as a rule: for each thread a decoder of
// 900 kB blocks (4.7 MB), its stack and buffers; for each segment the rest of the block that ends
// its header (about 900 kB) and its header; and some besides.
constexpr std::size_t kRoomPerThread = 6 << 20;
constexpr std::size_t kRoomPerSegment = 2 << 20;
constexpr std::size_t kRoomBesides = 4 << 20;

// Whether `bytes` of address space can be had now (under a limit such as ulimit -v or -d): they
// are mapped, without being touched, and given back at once.
bool RoomFor(std::size_t bytes) {
    void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, bytes);
    return true;
}

// Reads the header of `segment` with `decoder` into its kept records, record by record, up to
// its closing record, then the rest of the block that holds the closing record (within the
// budget `heldRoom`; beyond it, that block is decoded once more later), and keeps the place where
// the segment goes on. True when all of it went so; the segment keeps its file open and no
// decoder.
bool ReadHeader(const std::string& name, KeptSegment& segment, bzip2::Decoder& decoder,
                unsigned char* record, const std::atomic<bool>& stop,
                std::atomic<std::size_t>& heldRoom) {
    if (!OpenSegmentForDecoder(segment.stream, name, decoder)) return false;
    StartKeeping(segment);
    while (!stop) {
        if (ReadRecord(segment.stream, record) != RecordRead::kRead ||
            !KeepRecord(segment, record, static_cast<std::size_t>(RecordLength(record)))) {
            return false;
        }
        if (ClosesHeader(record)) {
            segment.headerWhole = true;
            segment.statusAfterAhead = BZ_OK;
            const std::size_t limit = TakeFromBudget(heldRoom, kRestOfBlockMost);
            const bool taken = TakeRestOfBlock(segment.stream, segment.ahead, limit);
            heldRoom += limit - segment.ahead.size;
            return taken;
        }
    }
    return false;
}

void ReadHeaders(void* context, int) {
    auto& stage = *static_cast<Stage*>(context);
    const std::unique_ptr<ThreadBuffers> buffers(new (std::nothrow) ThreadBuffers);
    if (buffers == nullptr) {
        stage.stop = true;
        return;
    }
    while (!stage.stop) {
        const int p = stage.next++;
        if (p >= kSegmentCount) return;
        const auto index = static_cast<std::size_t>(p);
        if (!stage.segments->present[index]) continue;
        if (!ReadHeader(stage.segments->names[index], (*stage.kept)[index], buffers->decoder,
                        buffers->work.data(), stage.stop, stage.heldRoom)) {
            stage.stop = true;
            return;
        }
    }
}

void WriteBands(void* context, int) {
    auto& stage = *static_cast<Stage*>(context);
    const std::unique_ptr<ThreadBuffers> buffers(new (std::nothrow) ThreadBuffers);
    if (buffers == nullptr) {
        stage.stop = true;
        return;
    }
    CopyContext copying;
    copying.fastPath = true;
    while (!stage.stop) {
        const int p = stage.next++;
        if (p >= BandCount(*stage.segments)) return;
        const auto index = static_cast<std::size_t>(p);
        ImageSink sink;
        sink.descriptor = stage.descriptor;
        sink.offset = stage.imageStart + static_cast<off_t>(p) * stage.band.bandBytes;
        sink.room = stage.band.bandBytes;
        sink.stop = &stage.stop;
        bool written = false;
        if (stage.segments->present[index]) {
            KeptSegment& segment = (*stage.kept)[index];
            LendDecoder(segment.stream, buffers->decoder);
            written =
                CopyImageData(segment, p, stage.segments->names[index],
                              stage.facts->headerLength[index], stage.band, sink,
                              buffers->work.data(), buffers->carry, copying) == CopyEnd::kCopied &&
                sink.written == sink.room;
            ReleaseKept(segment);
        } else {
            written = WriteFillBand(stage.band, sink, buffers->work.data());
        }
        if (!written) stage.stop = true;
    }
}

}  // namespace

namespace {

// The segments that the fast path keeps between reading the headers and writing the bands, and
// the room where it builds the combined header: its own, never seen by the passes on one thread.
struct FastPathState {
    KeptSegments kept;
    WorkBuffer work;
    HeldBytes combined;  // the combined header, as it will be written
};

// Appends the n bytes at `bytes` to `combined`. False when the memory cannot be had.
bool Append(HeldBytes& combined, const unsigned char* bytes, std::size_t n) {
    if (!GrowHeld(combined, n, 16384, static_cast<std::size_t>(-1))) return false;
    if (n > 0) std::memcpy(combined.data + combined.size, bytes, n);
    combined.size += n;
    return true;
}

// Applies the header rules to the records that the threads read, in segment order, and builds the
// combined header in `state.combined`. False when the header cannot be used or built.
bool BuildCombinedHeader(const SegmentSet& segments, FastPathState& state, CombinedHeader& header) {
    StartCombinedHeader(header, segments);
    unsigned char* record = state.work.data();
    for (int p = segments.first; p <= segments.last; ++p) {
        const KeptSegment& segment = state.kept[static_cast<std::size_t>(p)];
        if (!segments.present[static_cast<std::size_t>(p)]) continue;
        if (!segment.headerWhole || !segment.recordsKept) return false;
        StartSegmentRecords(header, p);
        for (std::size_t at = 0; at < segment.records.size;) {
            const auto length = static_cast<std::size_t>(RecordLength(segment.records.data + at));
            std::memcpy(record, segment.records.data + at, length);
            at += length;
            switch (ApplyRecordRules(header, record, TextArea(state.work))) {
                case RecordUse::kUnusable:
                    return false;
                case RecordUse::kWrite:
                    if (!Append(state.combined, record,
                                static_cast<std::size_t>(RecordLength(record)))) {
                        return false;
                    }
                    break;
                case RecordUse::kPass:
                    break;
            }
        }
    }
    // The record left in the work room is the closing record of the last present segment.
    const auto length = FinishCombinedHeader(header, record);
    if (!length ||
        !Append(state.combined, header.compensation.bytes.data(),
                static_cast<std::size_t>(header.compensation.length)) ||
        !Append(state.combined, header.observationTime.bytes.data(),
                static_cast<std::size_t>(header.observationTime.length)) ||
        !Append(state.combined, record, static_cast<std::size_t>(RecordLength(record))) ||
        state.combined.size != *length) {
        return false;
    }
    // The first record is a primary header: bytes 4..7 are its total header length.
    PutU32(state.combined.data + 4, *length);
    return true;
}

// Writes the whole of `combined` at the start of the output. False when it was not written whole.
bool WriteCombinedHeader(int descriptor, const HeldBytes& combined) {
    ImageSink sink;
    sink.descriptor = descriptor;
    sink.room = static_cast<std::int64_t>(combined.size);
    return WritePiece(sink, combined.data, combined.size);
}

// The join on threads; false at the first departure from the normal case, with whatever it held
// still held.
bool JoinOnThreads(const SegmentSet& segments, int descriptor, int threads, FastPathState& state,
                   CombinedHeader& header) {
    int present = 0;
    for (const bool is : segments.present) present += is ? 1 : 0;
    Stage reading;
    reading.segments = &segments;
    reading.kept = &state.kept;
    reading.next = segments.first;
    reading.heldRoom = HeldBudget(ThreadsFor(threads, BandCount(segments)));
    RunOnThreads(ThreadsFor(threads, present), ReadHeaders, &reading, reading.stop);
    if (reading.stop || !BuildCombinedHeader(segments, state, header)) return false;

    Stage writing;
    writing.segments = &segments;
    writing.kept = &state.kept;
    writing.facts = &header.facts;
    writing.band = BandOf(header.facts);
    writing.descriptor = descriptor;
    writing.imageStart = static_cast<off_t>(header.facts.combinedHeaderLength);
    // Bands without lines are left to the passes on one thread.
    if (writing.band.bandBytes <= 0) return false;
    RunOnThreads(ThreadsFor(threads, BandCount(segments)), WriteBands, &writing, writing.stop);
    // The header last: until it is written, the output does not look joined, so that a run
    // killed on the way never leaves a file that could be taken for a whole join.
    return !writing.stop && WriteCombinedHeader(descriptor, state.combined);
}

}  // namespace

FastPathEnd RunFastPath(const SegmentSet& segments, std::FILE* output, int threads,
                        CombinedHeader& header) {
    // Under a limit on memory, the fast path runs only with room for all it needs, so that it
    // never leaves the passes less room than they would have had without it: where it has not
    // that room, it touches nothing.
    const auto bands = static_cast<std::size_t>(BandCount(segments));
    const auto working = static_cast<std::size_t>(ThreadsFor(threads, BandCount(segments)));
    if (!RoomFor(working * kRoomPerThread + bands * kRoomPerSegment + kRoomBesides)) {
        return FastPathEnd::kHandedBack;
    }
    // Static: 70 KB, off the stack, never short of memory.
    static FastPathState state;
    const int descriptor = fileno(output);
    const bool joined = JoinOnThreads(segments, descriptor, threads, state, header);
    ReleaseAllKept(state.kept);
    FreeHeld(state.combined);
    if (joined) return FastPathEnd::kJoined;
    return ftruncate(descriptor, 0) == 0 ? FastPathEnd::kHandedBack : FastPathEnd::kCutFailed;
}
