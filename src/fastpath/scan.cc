#include "fastpath/scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "bzip2/framing.h"
#include "fastpath/blocks.h"
#include "fastpath/budget.h"

namespace {

// Reads n bytes at `offset` of `descriptor` into `out`. False when fewer are there, or the read
// fails.
bool ReadAt(int descriptor, unsigned char* out, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t got = pread(descriptor, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// What follows the end-of-stream magic at `bit` of the file: the stream's combined CRC, then
// padding bits up to the next byte, which must be zero. False when they are not there whole, or
// the padding is not zero.
bool ReadStreamEnd(int descriptor, std::uint64_t bit, std::uint32_t& crc) {
    const std::uint64_t first = bzip2::CrcBit(bit) / 8;
    // The CRC from any bit of its first byte on, to the padding's end.
    unsigned char bytes[(7 + bzip2::kCrcBits + 7) / 8];
    const auto count = static_cast<std::size_t>(bzip2::StreamEndByte(bit) - first);
    if (!ReadAt(descriptor, bytes, count, first)) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    const unsigned padding = bzip2::StreamEndPaddingBits(bit);
    crc = static_cast<std::uint32_t>(value >> padding);
    return (value & ((std::uint64_t{1} << padding) - 1)) == 0;
}

}  // namespace

int LevelAt(int descriptor, std::uint64_t byte) {
    unsigned char header[bzip2::kStreamHeaderBits / 8];
    if (!ReadAt(descriptor, header, sizeof header, byte)) return 0;
    std::uint32_t bits = 0;
    for (const unsigned char b : header) bits = bits << 8 | b;
    return bzip2::StreamHeaderLevel(bits);
}

namespace {

constexpr std::size_t kOverlap = bzip2::kMagicBits / 8;  // a magic's bytes beyond the first
constexpr std::size_t kPiece = kThreadBufferBytes - kOverlap;

// The pieces that the segment's file is scanned in: at least one.
std::size_t PiecesOf(const SegmentWork& segment) {
    return segment.fileSize == 0 ? 1
                                 : static_cast<std::size_t>((segment.fileSize - 1) / kPiece + 1);
}

// Finds the magics of piece `piece` of the segment's file into `found` (of Magic); `tooMany` where
// there are more than a thread has room for, or than are kept of a file. Returns kNone, or why the
// join departs: kSegmentReadFailed where the file cannot be read, kNoMemory where memory for the
// magics cannot be had.
Departure ScanPiece(const SegmentWork& segment, ThreadOwn& own, std::size_t piece, HeldBytes& found,
                    bool& tooMany) {
    tooMany = false;
    const std::uint64_t offset = piece * kPiece;
    const std::uint64_t left = segment.fileSize > offset ? segment.fileSize - offset : 0;
    const auto scanBytes = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, left));
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(scanBytes + kOverlap, left));
    if (!ReadAt(segment.descriptor, own.buffer.get(), size, offset)) {
        return Departure::kSegmentReadFailed;
    }
    const std::size_t count = bzip2::FindMarkers(own.buffer.get(), size, scanBytes, offset * 8,
                                                 own.found.data(), own.found.size());
    tooMany = count > own.found.size() || count > kMostMarkers;
    if (tooMany) return Departure::kNone;
    if (!ReserveHeld(found, count * sizeof(Magic))) return Departure::kNoMemory;
    auto* kept = reinterpret_cast<Magic*>(found.data);
    for (std::size_t i = 0; i < count; ++i) {
        kept[i] = Magic{};
        kept[i].bit = own.found[i].bit;
        kept[i].end = own.found[i].end;
    }
    found.size = count * sizeof(Magic);
    return Departure::kNone;
}

// The magics of all `pieces` pieces, in file order, into `markers`; how many. False where they are
// more than are kept of a file (`tooMany` set), or memory for them cannot be had.
bool JoinPieces(HeldBytes* pieceMarkers, std::size_t pieces, HeldBytes& markers, std::size_t& count,
                bool& tooMany) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < pieces; ++i) bytes += pieceMarkers[i].size;
    count = bytes / sizeof(Magic);
    tooMany = count > kMostMarkers;
    if (tooMany || !ReserveHeld(markers, bytes)) return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (pieceMarkers[i].size > 0) {
            std::memcpy(markers.data + at, pieceMarkers[i].data, pieceMarkers[i].size);
        }
        at += pieceMarkers[i].size;
        FreeHeld(pieceMarkers[i]);
    }
    markers.size = bytes;
    return true;
}

// What lies behind each end magic, then the block size of the stream each block lies in.
void ReadAroundMagics(const SegmentWork& segment, Magic* kept, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!kept[i].end) continue;
        kept[i].level = static_cast<std::uint8_t>(
            LevelAt(segment.descriptor, bzip2::StreamEndByte(kept[i].bit)));
        kept[i].wholeEnd = ReadStreamEnd(segment.descriptor, kept[i].bit, kept[i].crc);
    }
    AssignLevels(kept, count, LevelAt(segment.descriptor, 0));
}

// Once every piece of the segment's file is scanned: its magics kept, its block units made.
void EndScan(FastJoin& join, int position, bool tooMany) EXCLUDES(join.mutex) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    HeldBytes markers;
    std::size_t count = 0;
    const bool joined = tooMany || JoinPieces(segment.pieceMarkers.get(), PiecesOf(segment),
                                              markers, count, tooMany);
    if (!joined && !tooMany) {
        Depart(join, Departure::kNoMemory);
        return;
    }
    if (!tooMany) ReadAroundMagics(segment, reinterpret_cast<Magic*>(markers.data), count);
    const JoinLock lock(join);
    MoveHeld(segment.markers, markers);
    segment.markerCount = tooMany ? 0 : count;
    if (tooMany) {
        FallBackToLibbzip2(join, position, Departure::kTooManyMagics);
    } else {
        CreateBlockUnits(join, position);
        // The combined header may be known already: its band starts once it is scanned.
        if (join.assembled && segment.state == SegmentState::kReady) {
            Push(join.next, {UnitKind::kStartBand, position, 0});
        }
    }
    join.changed.notify_all();
}

}  // namespace

bool QueueScan(FastJoin& join, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    const std::size_t pieces = PiecesOf(segment);
    segment.pieceMarkers.reset(new (std::nothrow) HeldBytes[pieces]);
    if (segment.pieceMarkers == nullptr) return false;
    segment.scanPieces = pieces;
    return true;
}

bool NextScanPiece(FastJoin& join, Unit& unit) {
    for (int p = 0; p < kSegmentCount; ++p) {
        SegmentWork& segment = join.work[static_cast<std::size_t>(p)];
        if (segment.piecesHanded == segment.scanPieces) continue;
        unit = {UnitKind::kScan, p, segment.piecesHanded++};
        return true;
    }
    return false;
}

void RunScan(FastJoin& join, ThreadOwn& own, int position, std::size_t piece) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    if (Stopped(join)) return;
    bool tooMany = false;
    const Departure failed = ScanPiece(segment, own, piece, segment.pieceMarkers[piece], tooMany);
    if (failed != Departure::kNone) {
        Depart(join, failed);
        return;
    }
    bool last = false;
    {
        const JoinLock lock(join);
        segment.tooManyMagics = segment.tooManyMagics || tooMany;
        tooMany = segment.tooManyMagics;
        last = ++segment.piecesDone == segment.scanPieces;
    }
    if (last) EndScan(join, position, tooMany);
}
