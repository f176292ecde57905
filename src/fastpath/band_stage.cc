#include "fastpath/band_stage.h"

#include <cstring>

#include "fastpath/budget.h"
#include "hrit/record_reading.h"
#include "image/sinks.h"
#include "segments/libbzip2_reader.h"

namespace {

static_assert(kThreadBufferBytes >= kWorkBufferSize, "an image line fits a thread's buffer");

// The band of segment `position` in the output.
BandSink SinkOf(FastJoin& join, int position) {
    BandSink sink;
    sink.descriptor = join.output;
    sink.offset = join.imageStart + static_cast<off_t>(position) * join.band.bandBytes;
    sink.room = join.band.bandBytes;
    sink.stop = &join.stop;
    return sink;
}

// Reads the header records with `reader` as the header pass does, and checks that they are those
// that the header stage read. False otherwise.
bool ReadSameRecords(Libbzip2Reader& reader, const HeaderRecords& before, HeaderRecords& records,
                     unsigned char* record) {
    if (!ReadHeaderRecords(reader, records, record, [] { return false; })) return false;
    return records.length == before.length && records.bytes.size == before.bytes.size &&
           std::memcmp(records.bytes.data, before.bytes.data, records.bytes.size) == 0;
}

}  // namespace

void RunLibbzip2Band(FastJoin& join, ThreadOwn& own, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    {
        // Bytes of its blocks that our decoder wrote must not land after libbzip2's.
        JoinLock lock(join);
        while (segment.writers > 0 && !Stopped(join)) lock.Wait(join.changed);
        if (Stopped(join)) return;
    }
    // The decoder's memory is better given to libbzip2's for the while.
    own.decoder = bzip2::Decoder();
    Libbzip2Reader reader;
    HeaderRecords records;
    BandSink sink = SinkOf(join, position);
    ReadSoFar read;
    read.records = &records;
    const bool joined =
        StartLibbzip2Reader(reader, segment.reader.file.get()) &&
        ReadSameRecords(reader, segment.records, records, own.work.data()) &&
        CopyImageData(reader, true, read,
                      join.header->facts.headerLength[static_cast<std::size_t>(position)],
                      join.band, sink, own.work.data(), CopyContext{}) == CopyEnd::kCopied &&
        sink.written == sink.room;
    if (!joined) {
        Depart(join, Departure::kLibbzip2Failed);
        return;
    }
    const JoinLock lock(join);
    segment.joinedWhole = true;
}

void RunFill(FastJoin& join, ThreadOwn& own, int position) {
    BandSink sink = SinkOf(join, position);
    // The fast path runs only with lines of at least one byte (header_stage.cc), and a line is
    // shorter than the buffer.
    const int linesPerPiece = static_cast<int>(kThreadBufferBytes) / join.band.lineBytes;
    if (!WriteFillBand(join.band, sink, own.buffer.get(), linesPerPiece) ||
        sink.written != sink.room) {
        Depart(join, Departure::kWriteFailed);
        return;
    }
    const JoinLock lock(join);
    --join.fillsLeft;
}
