#include "fastpath/scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

void RunScan(FastJoin& join, ThreadOwn& own, int position) {
    SegmentWork& segment = join.work[static_cast<std::size_t>(position)];
    constexpr std::size_t kOverlap = bzip2::kMagicBits / 8;  // a magic's bytes beyond the first
    constexpr std::size_t kPiece = kThreadBufferBytes - kOverlap;
    HeldBytes markers;
    std::size_t count = 0;
    bool tooMany = false;
    for (std::uint64_t offset = 0; offset < segment.fileSize && !tooMany; offset += kPiece) {
        if (Stopped(join)) return;
        const std::uint64_t left = segment.fileSize - offset;
        const auto scanBytes = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, left));
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(scanBytes + kOverlap, left));
        if (!ReadAt(segment.descriptor, own.buffer.get(), size, offset)) {
            Depart(join, Departure::kSegmentReadFailed);
            return;
        }
        const std::size_t found = bzip2::FindMarkers(own.buffer.get(), size, scanBytes, offset * 8,
                                                     own.found.data(), own.found.size());
        tooMany = found > own.found.size() || count + found > kMostMarkers;
        if (tooMany) break;
        if (!ReserveHeld(markers, (count + found) * sizeof(Magic))) {
            Depart(join, Departure::kNoMemory);
            return;
        }
        auto* kept = reinterpret_cast<Magic*>(markers.data);
        for (std::size_t i = 0; i < found; ++i) {
            kept[count + i] = Magic{};
            kept[count + i].bit = own.found[i].bit;
            kept[count + i].end = own.found[i].end;
        }
        count += found;
    }
    // What lies behind each end magic, then the block size of the stream each block lies in.
    auto* kept = reinterpret_cast<Magic*>(markers.data);
    for (std::size_t i = 0; i < count && !tooMany; ++i) {
        if (!kept[i].end) continue;
        kept[i].level = static_cast<std::uint8_t>(
            LevelAt(segment.descriptor, bzip2::StreamEndByte(kept[i].bit)));
        kept[i].wholeEnd = ReadStreamEnd(segment.descriptor, kept[i].bit, kept[i].crc);
    }
    if (!tooMany) AssignLevels(kept, count, LevelAt(segment.descriptor, 0));
    const JoinLock lock(join);
    MoveHeld(segment.markers, markers);
    segment.markerCount = count;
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
