#include "fastpath/band_stage.h"

#include <algorithm>
#include <cstring>

#include "fastpath/blocks.h"
#include "fastpath/budget.h"
#include "fastpath/scan.h"
#include "hrit/record_reading.h"
#include "segments/libbzip2_reader.h"

namespace {

static_assert(kThreadBufferBytes >= kWorkBufferSize, "an image line fits a thread's buffer");

// Reads the header records with `reader` as the header pass does, and checks that they are those
// that the header stage read. False otherwise.
bool ReadSameRecords(Libbzip2Reader& reader, const HeaderRecords& before, HeaderRecords& records,
                     unsigned char* record) {
    if (!ReadHeaderRecords(reader, records, record, [] { return false; })) return false;
    return records.length == before.length && records.bytes.size == before.bytes.size &&
           std::memcmp(records.bytes.data, before.bytes.data, records.bytes.size) == 0;
}

std::uint64_t ResumeBit(const SegmentWork& segment) {
    return segment.resume.byte * 8 + segment.resume.bit;
}

}  // namespace

void RunStartBand(FastJoin& join, ThreadOwn&, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    {
        const JoinLock lock(join);
        if (segment.state != SegmentState::kReady) return;
        ++segment.writers;
    }
    // The image bytes among the records, when the band starts there, then those of the rest of
    // the block that ended them (not the part of a block that is decoded again with the others).
    const std::uint64_t start = join.header->facts.headerLength[static_cast<std::size_t>(position)];
    const std::uint64_t records = segment.records.length;
    Departure written = Departure::kNone;
    if (start < records && start < segment.resumeAt) {
        written = !segment.records.kept
                      ? Departure::kRecordsNotKept
                      : PlaceSegmentBytes(
                            join, position, start, segment.records.bytes.data + start,
                            static_cast<std::size_t>(std::min(records, segment.resumeAt) - start));
    }
    if (written == Departure::kNone) {
        written = PlaceSegmentBytes(join, position, records, segment.rest.data, segment.rest.size);
    }
    if (written != Departure::kNone) Depart(join, written);
    join.heldRoom += segment.rest.size;
    FreeHeld(segment.rest);

    // Where the header stage left the file between streams, the next stream's header.
    const int headerLevel =
        segment.resume.level == 0 ? LevelAt(segment.descriptor, ResumeBit(segment) / 8) : 0;
    const JoinLock lock(join);
    --segment.writers;
    join.changed.notify_all();
    if (segment.state != SegmentState::kReady) return;  // gone to libbzip2 meanwhile
    segment.state = SegmentState::kStarted;
    StartChain(segment.chain, ResumeBit(segment), segment.resume.level, segment.resume.combinedCrc,
               segment.resumeAt, headerLevel);
    AdvanceChain(join, position);
    join.changed.notify_all();
}

void RunLibbzip2Band(FastJoin& join, ThreadOwn& own, int position) {
    const SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    JoinBandWhole(join, position, Departure::kLibbzip2Failed, [&](BandPlace& place) {
        // The decoder's memory is better given to libbzip2's for the while.
        own.decoder = bzip2::Decoder();
        Libbzip2Reader reader;
        HeaderRecords records;
        ReadSoFar read;
        read.records = &records;
        return StartLibbzip2Reader(reader, segment.reader.file.get()) &&
               ReadSameRecords(reader, segment.records, records, own.work.data()) &&
               CopyImageData(reader, true, read,
                             join.header->facts.headerLength[static_cast<std::size_t>(position)],
                             join.band, place, own.work.data(), CopyContext{}) == CopyEnd::kCopied;
    });
}

void RunCachedBand(FastJoin& join, ThreadOwn&, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    const cache::Entry& entry = segment.cached.entry;
    const cache::EntryFacts& facts = entry.facts;
    const std::uint64_t start = join.header->facts.headerLength[static_cast<std::size_t>(position)];
    const auto bandBytes = static_cast<std::uint64_t>(join.band.bandBytes);
    JoinBandWhole(join, position, Departure::kCacheUnusable, [&](BandPlace& place) {
        // The passes skip the total header length within the first stream, then copy every
        // stream to the file's end: here exactly one band.
        if (start > facts.streams.front().decoded || start > facts.decodedBytes ||
            facts.decodedBytes - start != bandBytes) {
            return false;
        }
        cache::MappedChunk chunk;
        for (std::size_t i = static_cast<std::size_t>(start / cache::kChunkBytes);
             i < facts.chunks.size(); ++i) {
            if (!cache::MapChunk(entry, i, chunk)) return false;
            const std::uint64_t from = static_cast<std::uint64_t>(i) * cache::kChunkBytes;
            const auto skip = static_cast<std::size_t>(start > from ? start - from : 0);
            if (chunk.size > skip && !WritePiece(place, chunk.bytes + skip, chunk.size - skip)) {
                return false;
            }
        }
        return true;
    });
    CloseReader(segment.cached);
}

void RunFill(FastJoin& join, ThreadOwn& own, int position) {
    BandPlace sink{&join, position};
    // The fast path runs only with lines of at least one byte (header_stage.cc), and a line is
    // shorter than the buffer.
    const int linesPerPiece = static_cast<int>(kThreadBufferBytes) / join.band.lineBytes;
    if (!WriteFillBand(join.band, sink, own.buffer.get(), linesPerPiece) || !Whole(sink)) {
        Depart(join, Departure::kWriteFailed);
        return;
    }
    const JoinLock lock(join);
    --join.fillsLeft;
}
