#include "hrit/headers_ahead.h"

#include <atomic>

#include "hrit/record.h"
#include "parallel/threads.h"

namespace {

struct Reading {
    const SegmentSet* segments = nullptr;
    KeptSegments* kept = nullptr;
    bool imageAhead = false;
    std::atomic<int> next{0};  // the next position to take
    std::atomic<bool> stop{false};
};

// Reads the header of `segment` into its kept bytes, record by record as the header pass does.
// True when it reached the closing record normally and all of it could be kept.
bool ReadHeader(const std::string& name, KeptSegment& segment, const std::atomic<bool>& stop) {
    if (!OpenRegularSegment(segment.stream, name)) return false;
    segment.headerRead = 0;
    segment.headerKept = true;
    while (!stop) {
        // Room for the longest record behind those read; what goes beyond kKeptHeaderSize is
        // given up afterwards.
        const auto at = static_cast<std::size_t>(segment.headerRead);
        if (!Reserve(segment.headerBytes, at + kMaxRecordLength,
                     kKeptHeaderSize + kMaxRecordLength)) {
            return false;
        }
        unsigned char* record = segment.headerBytes.data + at;
        if (ReadRecord(segment.stream, record) != RecordRead::kRead) return false;
        segment.headerRead += static_cast<std::uint64_t>(RecordLength(record));
        if (segment.headerRead > kKeptHeaderSize) return false;
        if (HeaderType(record) >= kFirstClosingType) return true;
    }
    return false;
}

// Reads on behind the header of `segment`, up to kReadAheadSize bytes, in pieces: while the
// decompressor's block is fresh in the cache, which it would not be once the other segments'
// headers are read. Stops at the first status other than BZ_OK and keeps it.
void ReadImageAhead(KeptSegment& segment) {
    const std::size_t start = static_cast<std::size_t>(segment.headerRead);
    const std::size_t end = start + kReadAheadSize;
    if (!Reserve(segment.headerBytes, end, kKeptHeaderSize + kReadAheadSize)) return;
    while (start + segment.aheadCount < end) {
        const std::size_t at = start + static_cast<std::size_t>(segment.aheadCount);
        const std::size_t piece = end - at < kWorkBufferSize ? end - at : kWorkBufferSize;
        const int n =
            ReadBytes(segment.stream, segment.headerBytes.data + at, static_cast<int>(piece));
        if (segment.stream.status == BZ_OK || segment.stream.status == BZ_STREAM_END) {
            segment.aheadCount += static_cast<std::uint64_t>(n);
        }
        if (segment.stream.status != BZ_OK) {
            segment.aheadStatus = segment.stream.status;
            return;
        }
    }
}

void ReadSome(void* context, int) {
    auto& reading = *static_cast<Reading*>(context);
    while (!reading.stop) {
        const int p = reading.next++;
        if (p >= kSegmentCount) return;
        const auto index = static_cast<std::size_t>(p);
        if (!reading.segments->present[index]) continue;
        KeptSegment& segment = (*reading.kept)[index];
        if (!ReadHeader(reading.segments->names[index], segment, reading.stop)) {
            reading.stop = true;
            return;
        }
        if (reading.imageAhead) ReadImageAhead(segment);
        segment.headerReady = true;
    }
}

}  // namespace

void ReadHeadersAhead(const SegmentSet& segments, KeptSegments& kept, int threads,
                      bool imageAhead) {
    Reading reading;
    reading.segments = &segments;
    reading.kept = &kept;
    reading.imageAhead = imageAhead;
    reading.next = segments.first;
    RunOnThreads(threads, ReadSome, &reading, reading.stop);
}
