/*
 * Turns an entry's decoded bytes and facts into a checksummed file, and opens such files again for
 * reading by chunk. A writer goes through BeginEntry, then WriteEntryBytes and AddStreamEnd, then
 * FinishEntry, which sums the chunks from the file, appends the trailer and renames the file into
 * place; AbandonEntry undoes whatever was not placed. A reader starts with OpenEntry, which finds
 * the trailer from the file's last 4 bytes and fills the facts that ReadChunk and MapChunk rely on
 * for offsets, sizes and sums. Both sides pass the facts through Consistent, so the same rules
 * hold for what is written and what is accepted.
 */
#include "cache/entry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "hrit/fields.h"

namespace cache {
namespace {

// Exactly 8 characters with no closing zero, so sizeof gives the field's length, the first 8
// counted in kTrailerHead.
constexpr char kMagic[8] = {'V', 'M', 'R', 'D', 'E', 'N', 'T', '1'};
// The trailer's fixed fields before the streams, and behind the chunks' checksums.
constexpr std::size_t kTrailerHead = 8 + kDigestBytes + 8 + 8 + 8 + 4 + 4;
// The SHA-256 and the length, the two fields that the SHA-256 itself does not cover.
constexpr std::size_t kTrailerTail = kDigestBytes + 4;
constexpr std::size_t kStreamBytes = 16;
constexpr std::size_t kChunkSumBytes = 8;

// Rounds up, as the last chunk may be short: 0 bytes give 0 chunks, 262144 give 1 and 262145 give
// 2.
std::size_t ChunkCount(std::uint64_t decodedBytes) {
    return static_cast<std::size_t>((decodedBytes + kChunkBytes - 1) / kChunkBytes);
}

// The 4 is the chunk count, which sits between the streams and the chunk sums. With neither
// streams nor chunks this is 72 + 4 + 36 = 112, the least a trailer can be; one of each makes it
// 136.
std::size_t TrailerBytes(std::size_t streams, std::size_t chunks) {
    return kTrailerHead + streams * kStreamBytes + 4 + chunks * kChunkSumBytes + kTrailerTail;
}

// Positional reads leave the descriptor's own offset alone, so calls on one descriptor do not
// disturb each other. A short read is carried on from where it stopped; the file's end before n
// bytes counts as failure.
bool ReadAll(int fd, unsigned char* bytes, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t got = pread(fd, bytes, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* bytes, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t put = pwrite(fd, bytes, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// The trailer of `facts`, its checksum and length included.
bool BuildTrailer(const EntryFacts& facts, std::vector<unsigned char>& trailer) {
    // Sized in full first: the pointer below walks through this buffer without further checks, so
    // the writes here must add up to what TrailerBytes counts.
    trailer.assign(TrailerBytes(facts.streams.size(), facts.chunks.size()), 0);
    unsigned char* at = trailer.data();
    std::memcpy(at, kMagic, sizeof kMagic);
    at += sizeof kMagic;
    std::memcpy(at, facts.segment.data(), kDigestBytes);
    at += kDigestBytes;
    PutU64(at, facts.compressedBytes);
    PutU64(at + 8, facts.decodedBytes);
    PutU64(at + 16, facts.recordsBytes);
    PutU32(at + 24, static_cast<std::uint32_t>(kChunkBytes));
    PutU32(at + 28, static_cast<std::uint32_t>(facts.streams.size()));
    at += 32;
    for (const StreamEnd& end : facts.streams) {
        PutU64(at, end.decoded);
        PutU64(at + 8, end.compressed);
        at += kStreamBytes;
    }
    PutU32(at, static_cast<std::uint32_t>(facts.chunks.size()));
    at += 4;
    for (const std::uint64_t chunk : facts.chunks) {
        PutU64(at, chunk);
        at += kChunkSumBytes;
    }
    Digest check{};
    // `at` now stands behind the last chunk sum, 36 bytes before the end, so the digest covers all
    // that precedes it, the magic and both counts included.
    if (!DigestOf(trailer.data(), static_cast<std::size_t>(at - trailer.data()), check)) {
        return false;
    }
    std::memcpy(at, check.data(), kDigestBytes);
    PutU32(at + kDigestBytes, static_cast<std::uint32_t>(trailer.size()));
    return true;
}

// Reads the facts from `trailer` (its length checked by the caller). False when its checksum does
// not match or its counts do not fit its length.
bool ParseTrailer(const std::vector<unsigned char>& trailer, EntryFacts& facts) {
    const unsigned char* at = trailer.data();
    const std::size_t size = trailer.size();
    Digest check{};
    // The size test comes first, since the later tests read the magic at the front and subtract
    // the tail from the size. The counts are not looked at until the digest over them has matched.
    if (size < TrailerBytes(0, 0) || std::memcmp(at, kMagic, sizeof kMagic) != 0 ||
        !DigestOf(at, size - kTrailerTail, check) ||
        std::memcmp(check.data(), at + size - kTrailerTail, kDigestBytes) != 0) {
        return false;
    }
    at += sizeof kMagic;
    std::memcpy(facts.segment.data(), at, kDigestBytes);
    at += kDigestBytes;
    facts.compressedBytes = GetU64(at);
    facts.decodedBytes = GetU64(at + 8);
    facts.recordsBytes = GetU64(at + 16);
    const std::uint32_t chunkBytes = GetU32(at + 24);
    const std::size_t streams = GetU32(at + 28);
    at += 32;
    // Ensures that the stream ends and the chunk count behind them lie within the trailer before
    // they are read, and bounds the resize. A different chunk size would make the offsets computed
    // from kChunkBytes wrong.
    if (chunkBytes != kChunkBytes || streams > kMostStreams || TrailerBytes(streams, 0) > size) {
        return false;
    }
    facts.streams.resize(streams);
    for (StreamEnd& end : facts.streams) {
        end.decoded = GetU64(at);
        end.compressed = GetU64(at + 8);
        at += kStreamBytes;
    }
    const std::size_t chunks = GetU32(at);
    at += 4;
    // Exact equality, not just a fit: the chunk count must account for each remaining byte, which
    // also keeps the resize and the loop below inside the trailer.
    if (TrailerBytes(streams, chunks) != size) return false;
    facts.chunks.resize(chunks);
    for (std::uint64_t& chunk : facts.chunks) {
        chunk = GetU64(at);
        at += kChunkSumBytes;
    }
    return true;
}

}  // namespace

std::uint64_t ChunkSum(const unsigned char* bytes, std::size_t n) { return XXH3_64bits(bytes, n); }

bool Consistent(const EntryFacts& facts) {
    if (facts.streams.empty() || facts.streams.size() > kMostStreams ||
        facts.chunks.size() != ChunkCount(facts.decodedBytes)) {
        return false;
    }
    // Starts at zero for both ends, so the first stream too must take up compressed bytes. Equal
    // decoded ends are allowed, as a stream may decode to nothing.
    StreamEnd before;
    for (const StreamEnd& end : facts.streams) {
        if (end.decoded < before.decoded || end.compressed <= before.compressed) return false;
        before = end;
    }
    // The strict comparison also rules out an entry with no decoded bytes: the first stream must
    // reach past the records, so a consistent entry has at least one chunk.
    return before.decoded == facts.decodedBytes && before.compressed == facts.compressedBytes &&
           facts.recordsBytes < facts.streams.front().decoded;
}

EntryOpen OpenEntry(int dir, const Digest& digest, std::uint64_t compressedBytes, Entry& entry) {
    entry = Entry{};
    const std::string name = HexOf(digest);
    // O_NONBLOCK lets the open of a pipe without a writer return at once; the regular-file test
    // below then refuses it.
    entry.file = Descriptor(
        openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!entry.file.IsOpen()) {
        // A link planted under the name, or anything that is not ours to read, is not used.
        return errno == ELOOP ? EntryOpen::kBad : EntryOpen::kAbsent;
    }
    struct stat status {};
    if (fstat(entry.file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return EntryOpen::kBad;
    const auto fileBytes = static_cast<std::uint64_t>(status.st_size);
    unsigned char length[4];
    // The length is read before the rest because the trailer's start is known only by counting
    // back from the file's end.
    if (fileBytes < TrailerBytes(0, 0) || !ReadAll(entry.file.fd, length, 4, fileBytes - 4)) {
        return EntryOpen::kBad;
    }
    const std::uint32_t trailerBytes = GetU32(length);
    // Bounds the allocation below by the file's size and by the largest trailer possible. The
    // file's size stands in for the decoded size, not known yet; being larger, it can only
    // overstate the chunk count.
    if (trailerBytes < TrailerBytes(0, 0) || trailerBytes > fileBytes ||
        trailerBytes > TrailerBytes(kMostStreams, ChunkCount(fileBytes))) {
        return EntryOpen::kBad;
    }
    std::vector<unsigned char> trailer;
    trailer.resize(trailerBytes);
    // The decoded bytes must fill the file exactly up to the trailer: a file of 262280 bytes with
    // a trailer of 136 must record 262144. After a failure `entry` may hold an open file and
    // partly filled facts, so it is usable only on kOpened.
    if (!ReadAll(entry.file.fd, trailer.data(), trailer.size(), fileBytes - trailerBytes) ||
        !ParseTrailer(trailer, entry.facts) || entry.facts.segment != digest ||
        entry.facts.compressedBytes != compressedBytes ||
        entry.facts.decodedBytes != fileBytes - trailerBytes || !Consistent(entry.facts)) {
        return EntryOpen::kBad;
    }
    return EntryOpen::kOpened;
}

bool ReadChunk(const Entry& entry, std::size_t index, unsigned char* buffer, std::size_t& n) {
    n = 0;
    if (index >= entry.facts.chunks.size()) return false;
    const std::uint64_t from = static_cast<std::uint64_t>(index) * kChunkBytes;
    // Cannot wrap below zero for an opened entry, whose chunk count was matched to its decoded
    // size. With 600000 bytes there are 3 chunks, and index 2 starts at 524288 with 75712 left.
    const std::uint64_t left = entry.facts.decodedBytes - from;
    const std::size_t size = left < kChunkBytes ? static_cast<std::size_t>(left) : kChunkBytes;
    if (!ReadAll(entry.file.fd, buffer, size, from) ||
        ChunkSum(buffer, size) != entry.facts.chunks[index]) {
        return false;
    }
    // Set only once the sum has matched; until then `n` stays 0, though `buffer` may already hold
    // the rejected bytes.
    n = size;
    return true;
}

MappedChunk::~MappedChunk() {
    if (bytes != nullptr) munmap(const_cast<unsigned char*>(bytes), size);
}

bool MapChunk(const Entry& entry, std::size_t index, MappedChunk& chunk) {
    // Lets one MappedChunk serve for chunk after chunk. The pointer is cleared right after, so
    // that an early return below does not leave the destructor to unmap it a second time.
    if (chunk.bytes != nullptr) munmap(const_cast<unsigned char*>(chunk.bytes), chunk.size);
    chunk.bytes = nullptr;
    chunk.size = 0;
    if (index >= entry.facts.chunks.size()) return false;
    const std::uint64_t from = static_cast<std::uint64_t>(index) * kChunkBytes;
    const std::uint64_t left = entry.facts.decodedBytes - from;
    const std::size_t size = left < kChunkBytes ? static_cast<std::size_t>(left) : kChunkBytes;
    // Never mapped beyond the file's end (an entry cut meanwhile, in place, fails here).
    struct stat status {};
    if (fstat(entry.file.fd, &status) != 0 ||
        static_cast<std::uint64_t>(status.st_size) < from + size) {
        return false;
    }
    // mmap needs an offset on a page boundary; multiples of 256 KiB meet that for pages up to that
    // size. MAP_POPULATE brings the pages in ahead of the checksum, which touches them all.
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, entry.file.fd,
                        static_cast<off_t>(from));
    if (mapped == MAP_FAILED) return false;
    chunk.bytes = static_cast<const unsigned char*>(mapped);
    chunk.size = size;
    if (ChunkSum(chunk.bytes, size) == entry.facts.chunks[index]) return true;
    munmap(mapped, size);
    chunk.bytes = nullptr;
    chunk.size = 0;
    return false;
}

bool CheckAllChunks(const Entry& entry, unsigned char* buffer) {
    for (std::size_t i = 0; i < entry.facts.chunks.size(); ++i) {
        std::size_t n = 0;
        if (!ReadChunk(entry, i, buffer, n)) return false;
    }
    return true;
}

EntryWriter::~EntryWriter() { AbandonEntry(*this); }

bool BeginEntry(EntryWriter& writer, Descriptor directory, const Digest& digest,
                std::uint64_t compressedBytes) {
    // Must come before the fields are reset: it needs the old directory, name and `placed` to
    // remove a temporary left from an earlier use of this writer.
    AbandonEntry(writer);
    writer.directory = std::move(directory);
    const int dir = writer.directory.fd;
    writer.facts = EntryFacts{};
    writer.facts.segment = digest;
    writer.facts.compressedBytes = compressedBytes;
    writer.failed = false;
    writer.placed = false;
    // A name of its own: the process, and a count for the entries one process writes at once.
    static std::atomic<unsigned> counter{0};
    std::string base = ".";
    base.append(HexOf(digest)).append(".").append(std::to_string(getpid())).append(".");
    // Only a name already taken is worth another try, with the next count; other errors would meet
    // the next name as well. O_RDWR because FinishEntry reads the bytes back to sum them.
    for (int attempt = 0; attempt < 8; ++attempt) {
        writer.temporary = base;
        writer.temporary.append(std::to_string(counter++));
        writer.file = Descriptor(openat(dir, writer.temporary.c_str(),
                                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (writer.file.IsOpen()) return true;
        if (errno != EEXIST) break;
    }
    // The name may belong to a file that this writer did not create, so it is forgotten here, or
    // AbandonEntry would remove that file.
    writer.temporary.clear();
    return false;
}

void WriteEntryBytes(EntryWriter& writer, std::uint64_t at, const unsigned char* bytes,
                     std::size_t n) {
    if (n == 0 || !Writing(writer)) return;
    // The flag is atomic, so threads may set it at the same time; once it is set, Writing turns
    // false and later writes are skipped.
    if (!WriteAll(writer.file.fd, bytes, n, at)) writer.failed = true;
}

// Appends to a plain vector without a lock, so unlike WriteEntryBytes it must not be called from
// several threads at once. Too many streams fail the whole entry rather than dropping an end.
void AddStreamEnd(EntryWriter& writer, StreamEnd end) {
    if (writer.facts.streams.size() >= kMostStreams) {
        writer.failed = true;
        return;
    }
    writer.facts.streams.push_back(end);
}

// Writes from other threads must have returned before this is called, since the sums are taken
// from the file's contents and the trailer goes right behind them.
bool FinishEntry(EntryWriter& writer, std::uint64_t decodedBytes, std::uint64_t recordsBytes,
                 unsigned char* buffer) {
    if (!Writing(writer)) {
        AbandonEntry(writer);
        return false;
    }
    EntryFacts& facts = writer.facts;
    facts.decodedBytes = decodedBytes;
    facts.recordsBytes = recordsBytes;
    // Done ahead of Consistent, which compares the number of chunk sums with the decoded size; the
    // values are filled in by the loop.
    facts.chunks.resize(ChunkCount(decodedBytes));
    struct stat status {};
    // Every byte written: the file ends with the last of them (and none is mapped beyond its end).
    bool good = Consistent(facts) && fstat(writer.file.fd, &status) == 0 &&
                static_cast<std::uint64_t>(status.st_size) == decodedBytes;
    for (std::size_t i = 0; good && i < facts.chunks.size(); ++i) {
        const std::uint64_t from = static_cast<std::uint64_t>(i) * kChunkBytes;
        const std::uint64_t left = decodedBytes - from;
        const std::size_t size = left < kChunkBytes ? static_cast<std::size_t>(left) : kChunkBytes;
        // Mapped where it can be (no copy of the bytes), else read.
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, writer.file.fd,
                            static_cast<off_t>(from));
        if (mapped != MAP_FAILED) {
            facts.chunks[i] = ChunkSum(static_cast<const unsigned char*>(mapped), size);
            munmap(mapped, size);
            continue;
        }
        good = ReadAll(writer.file.fd, buffer, size, from);
        if (good) facts.chunks[i] = ChunkSum(buffer, size);
    }
    std::vector<unsigned char> trailer;
    good = good && BuildTrailer(facts, trailer) &&
           WriteAll(writer.file.fd, trailer.data(), trailer.size(), decodedBytes);
    // No flush to disk: after a crash, an entry that did not reach it whole fails its checks.
    writer.file.Reset();
    const int dir = writer.directory.fd;
    // Both names are in the same directory, so the rename replaces an older entry of that name in
    // one step, after the trailer is written.
    good = good && renameat(dir, writer.temporary.c_str(), dir, HexOf(facts.segment).c_str()) == 0;
    if (!good) {
        AbandonEntry(writer);
        return false;
    }
    // From here AbandonEntry, the destructor's call included, leaves the file in place and just
    // closes the directory.
    writer.placed = true;
    return true;
}

// May be called repeatedly and on a writer that was never begun: the emptied name makes a later
// call skip the removal. The directory is closed last because unlinkat works relative to it.
void AbandonEntry(EntryWriter& writer) {
    writer.file.Reset();
    if (!writer.placed && !writer.temporary.empty() && writer.directory.IsOpen()) {
        unlinkat(writer.directory.fd, writer.temporary.c_str(), 0);
    }
    writer.temporary.clear();
    writer.directory.Reset();
}

}  // namespace cache
