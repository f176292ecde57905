#include "hrit/header_pass.h"

#include "hrit/fields.h"
#include "hrit/header_assembly.h"
#include "hrit/record_reading.h"
#include "io/file.h"

namespace {

// The records of each segment, read from its file as the assembly asks for them.
struct SegmentRecords {
    const SegmentSet& segments;
    KeptSegments& kept;
    const cache::Store* cache = nullptr;
    unsigned char* work;  // where the assembly reads each record: the first is read there too
    KeptSegment* current = nullptr;
    // The first record of a segment is read when it is opened: its outcome, until it is asked for.
    bool firstRead = false;
    RecordRead first = RecordRead::kRead;
};

// Opens the segment file `name` into `segment` and reads its first record into `record`: from the
// cache when its entry is there (its digest taken from the file opened), else with libbzip2. False
// when the file cannot be opened.
bool OpenSegment(SegmentRecords& records, KeptSegment& segment, const std::string& name,
                 unsigned char* record) {
    File file = OpenFile(name, "rb");
    if (file == nullptr) return false;
    if (records.cache != nullptr) {
        cache::SegmentKey key;
        cache::Entry entry;
        if (cache::LookUp(*records.cache, fileno(file.get()), true, key, entry) ==
                cache::Lookup::kHit &&
            OpenCacheReader(segment.cached, std::move(entry))) {
            records.first = ReadRecord(segment.cached, record);
            return true;
        }
    }
    if (!OpenLibbzip2Reader(segment.reader, std::move(file), name)) return false;
    records.first = ReadRecord(segment.reader, record);
    return true;
}

// Opens the segment at `position` and reads its first record into `record`. The first read decodes
// the segment's first block: when opening or that decoding fails for want of descriptors or memory
// while other segments are kept, they are released (as reading one segment at a time would have
// had them) and it is tried once more. False when the segment cannot be opened.
bool OpenAndReadFirst(SegmentRecords& records, int position, unsigned char* record) {
    KeptSegment& segment = records.kept[static_cast<std::size_t>(position)];
    const std::string& name = records.segments.names[static_cast<std::size_t>(position)];
    for (bool retry = false;; retry = true) {
        const bool opened = OpenSegment(records, segment, name, record);
        const bool shortOfResources = !opened || records.first == RecordRead::kTypeNoMemory;
        if (!shortOfResources || retry || !ReleaseAllKept(records.kept, position)) return opened;
    }
}

bool StartRecords(SegmentRecords& records, int position) {
    if (!OpenAndReadFirst(records, position, records.work)) return false;
    records.current = &records.kept[static_cast<std::size_t>(position)];
    StartKeeping(records.current->records);
    records.firstRead = true;
    return true;
}

RecordRead NextRecord(SegmentRecords& records, unsigned char* record) {
    RecordRead read = RecordRead::kRead;
    if (records.firstRead) {
        records.firstRead = false;
        read = records.first;
    } else {
        KeptSegment& segment = *records.current;
        read = IsOpen(segment.cached) ? ReadRecord(segment.cached, record)
                                      : ReadRecord(segment.reader, record);
    }
    if (read == RecordRead::kRead) {
        KeepReadRecord(records.current->records, record);
    }
    return read;
}

// The output, written through stdio.
struct OutputHeaderSink {
    std::FILE* output = nullptr;
};

bool WriteHeaderPiece(OutputHeaderSink& sink, const unsigned char* bytes, std::size_t n) {
    return WriteItem(sink.output, bytes, n);
}

// Moves the output to `offset`. The bytes still buffered are handed to the file first, so that
// false means the output cannot be repositioned; a write error met on the way (a full disk) stays
// in the output's error indicator and is reported when the output is closed.
bool MoveTo(std::FILE* output, std::uint32_t offset) {
    std::fflush(output);
    return std::fseek(output, static_cast<long>(offset), SEEK_SET) == 0;
}

bool PatchTotalHeaderLength(OutputHeaderSink& sink, std::uint32_t length) {
    unsigned char patch[4];
    PutU32(patch, length);
    return MoveTo(sink.output, 4) && WriteItem(sink.output, patch, sizeof patch) &&
           MoveTo(sink.output, length);
}

}  // namespace

Outcome RunHeaderPass(const SegmentSet& segments, std::FILE* output, KeptSegments& kept,
                      WorkBuffer& work, CombinedHeader& header, const cache::Store* cache) {
    ReleaseAllKept(kept);
    SegmentRecords records{segments, kept, cache, work.data()};
    OutputHeaderSink sink{output};
    const Outcome outcome = AssembleHeader(segments, records, sink, work, header);
    if (!Succeeded(outcome)) ReleaseAllKept(kept);
    return outcome;
}
