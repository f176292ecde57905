// One entry of the cache of decoded segments: a segment's decompressed bytes and where its bzip2
// streams end, in a file of its own named by the digest of the segment's compressed bytes.
//
// An entry file holds the decompressed bytes from offset 0, then a trailer: a magic, the
// segment's digest and sizes, the length of its header records, each stream's end (in the
// decompressed bytes and in the compressed file), a checksum of each kChunkBytes of the
// decompressed bytes (XXH3, 64 bits: xxHash's, fast enough to check a segment's bytes as they are
// copied; damage is what it guards against), a SHA-256 of the trailer itself and, in the last 4
// bytes, the trailer's length; every number big-endian. An entry is trusted only where the
// trailer's checksum and the digest it records match; each chunk's checksum is checked before its
// bytes are used. Only segments that decoded cleanly to their file's end, whose header records end
// inside their first stream, have entries.
//
// An entry is written under a temporary name in the cache directory (starting with ".", created
// exclusively, 0600, never through a link) and renamed to its name once whole; a reader never sees
// part of one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cache/digest.h"
#include "io/descriptor.h"

namespace cache {

// The bytes covered by one checksum of an entry's decompressed bytes.
inline constexpr std::size_t kChunkBytes = 256 << 10;
// The most streams an entry records: a segment of more is not cached.
inline constexpr std::size_t kMostStreams = 65536;

// Where a bzip2 stream of a segment ends: the count of decompressed bytes up to its end, and the
// byte of the compressed file right behind its last bit.
struct StreamEnd {
    std::uint64_t decoded = 0;
    std::uint64_t compressed = 0;
};

struct EntryFacts {
    Digest segment{};  // the digest of the segment's compressed bytes
    std::uint64_t compressedBytes = 0;
    std::uint64_t decodedBytes = 0;
    std::uint64_t recordsBytes = 0;     // the header records' bytes, up to the closing record's end
    std::vector<StreamEnd> streams;     // in file order; the last ends with the file
    std::vector<std::uint64_t> chunks;  // the checksum of each kChunkBytes of the decoded bytes
};

// The checksum of a chunk of n bytes at `bytes`.
std::uint64_t ChunkSum(const unsigned char* bytes, std::size_t n);

// Whether `facts` describe an entry that can be used: streams in order, the last ending with the
// file and the decoded bytes, the records ending inside the first stream, a checksum per chunk.
bool Consistent(const EntryFacts& facts);

// An entry opened for reading, its trailer checked.
struct Entry {
    Descriptor file;
    EntryFacts facts;
};

enum class EntryOpen {
    kOpened,  // its trailer is good and records `digest`
    kAbsent,  // there is none by that name, or it cannot be opened (unreadable, say)
    kBad,     // it is not a regular file, or is damaged, cut short, or records another digest
};

// Opens the entry of `digest` in the directory `dir` (never through a link, never waiting on a
// planted pipe) and checks its trailer: its checksum, and that it records `digest` and
// `compressedBytes`.
EntryOpen OpenEntry(int dir, const Digest& digest, std::uint64_t compressedBytes, Entry& entry);

// Reads chunk `index` of the entry's decompressed bytes into `buffer` (kChunkBytes) and checks it;
// `n` is set to its bytes. False when it cannot be read whole or its checksum does not match.
bool ReadChunk(const Entry& entry, std::size_t index, unsigned char* buffer, std::size_t& n);

// Chunk `index` of the entry's decompressed bytes, mapped from its file (read-only; no copy of
// its bytes is made), its checksum checked; unmapped when it goes out of scope or is mapped anew.
struct MappedChunk {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;

    MappedChunk() = default;
    MappedChunk(const MappedChunk&) = delete;
    MappedChunk& operator=(const MappedChunk&) = delete;
    ~MappedChunk();
};

// Maps chunk `index` (see above), where the file still holds it. False when it cannot be mapped or
// its checksum does not match; nothing stays mapped then. (Entries are only ever replaced by a
// rename: a file cut in place while its chunk is being read ends the process with SIGBUS, as it
// would any program that maps a file.)
bool MapChunk(const Entry& entry, std::size_t index, MappedChunk& chunk);

// Checks every chunk of the entry, through `buffer` (kChunkBytes). False on the first that fails.
bool CheckAllChunks(const Entry& entry, unsigned char* buffer);

// An entry being written. Its decompressed bytes may be written in any order, from any thread
// (WriteEntryBytes); a failed write only marks it as failed. The temporary file is removed unless
// the entry was put in place.
struct EntryWriter {
    Descriptor directory;  // the cache directory
    Descriptor file;
    std::string temporary;
    EntryFacts facts;
    std::atomic<bool> failed{false};
    bool placed = false;

    EntryWriter() = default;
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;
    ~EntryWriter();
};

// Starts an entry for the segment of `digest` and `compressedBytes` in `directory`, which the
// writer keeps: a temporary file of its own. False when it cannot be created.
bool BeginEntry(EntryWriter& writer, Descriptor directory, const Digest& digest,
                std::uint64_t compressedBytes);

// Whether an entry is being written (begun, not failed, not placed).
inline bool Writing(const EntryWriter& writer) {
    return writer.file.IsOpen() && !writer.placed && !writer.failed.load(std::memory_order_relaxed);
}

// Writes the n decompressed bytes at `bytes`, which start at `at` of the segment's decompressed
// bytes. Nothing when the entry is not being written; a write that fails marks it as failed.
void WriteEntryBytes(EntryWriter& writer, std::uint64_t at, const unsigned char* bytes,
                     std::size_t n);

// Records where the next stream ends (in order).
void AddStreamEnd(EntryWriter& writer, StreamEnd end);

// Completes the entry: `decodedBytes` in all, the header records' `recordsBytes`; the chunks'
// checksums are computed from the file as written (through `buffer`, kChunkBytes), the trailer
// written, and the entry renamed to its name. False, with the temporary removed, when it failed
// anywhere or does not describe a usable entry (Consistent).
bool FinishEntry(EntryWriter& writer, std::uint64_t decodedBytes, std::uint64_t recordsBytes,
                 unsigned char* buffer);

// Gives the entry up: its temporary is removed.
void AbandonEntry(EntryWriter& writer);

}  // namespace cache
