// A segment file read from its entry in the cache of decoded segments, as libbzip2 reads it.
//
// A hit of the cache (cache/store.h) supplies the segment's decompressed bytes and where each of
// its bzip2 streams ends; this reader hands them out as Libbzip2Reader (libbzip2_reader.h) hands
// out the file's, so that every rule of a join (the header records, the hand-over between
// streams, the image data and the fill, every failure) runs on them as on decoded bytes:
//   - a stream's end comes with the read that delivers its last byte (libbzip2 may report it with
//     the next read instead; the two differ only where a header record ends a stream, and entries
//     are kept only of segments whose header records end inside their first stream);
//   - going on into the next stream never fails, and carries over as many compressed bytes as
//     libbzip2 would have read beyond the ended stream: it reads the file in pieces of
//     BZ_MAX_UNUSED bytes, and only when its input is used up (MoreInputSeen);
//   - behind the last stream, at the file's end, a read of bytes fails, as libbzip2's does.
// Each chunk of the entry's bytes is checked as it is read; a chunk that fails its check fails
// the read and marks the reader `damaged` (callers that cannot take that back check the whole
// entry when they look it up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cache/entry.h"
#include "segments/reading.h"

struct CacheReader {
    cache::Entry entry;
    std::unique_ptr<unsigned char[]> chunk;  // the chunk read last, checked (kChunkBytes)
    std::size_t chunkIndex = 0;
    std::size_t chunkSize = 0;  // 0: none read
    std::uint64_t at = 0;       // the next decompressed byte to hand out
    std::size_t stream = 0;     // the current stream; one past the last: behind it
    bool ended = false;         // the current stream's end was reported
    // Compressed bytes that libbzip2 would have read from the file by now, and those of them
    // beyond the ended stream, carried into the next one.
    std::uint64_t fetched = 0;
    std::uint64_t carried = 0;
    bool damaged = false;  // a chunk failed its check
};

// Takes `entry` (opened and checked by the cache) to read from the start of the segment's first
// stream. False when the chunk buffer cannot be had.
bool OpenCacheReader(CacheReader& reader, cache::Entry&& entry);

// As Libbzip2Reader's ReadBytes (see above): kMore, kStreamEnd with the last byte of a stream, or
// kFailed (a negative n, a read after a reported end, bytes asked for behind the last stream, a
// chunk that fails its check).
ReadResult ReadBytes(CacheReader& reader, unsigned char* out, int n);

// Goes on into the next stream after kStreamEnd (kOpened), carrying what libbzip2 would carry.
// kReadFailed when no stream end was reported.
NextStream GoOnToNextStream(CacheReader& reader);

// Never needed (going on does not fail); true while the reader is open.
bool RetryNextStream(CacheReader& reader);

// Whether libbzip2 would have carried compressed bytes into the stream just gone on to.
inline bool MoreInputSeen(const CacheReader& reader) { return reader.carried > 0; }

// Goes back to the start of the first stream, as opening the file again would. False when the
// reader is closed.
bool OpenAgain(CacheReader& reader);

inline bool IsOpen(const CacheReader& reader) { return reader.entry.file.IsOpen(); }

// A name to open the file again by is not needed: the entry is read again.
inline void AllowOpeningAgain(CacheReader&, const std::string&) {}

// Gives back the chunk buffer, keeping the entry (for whoever reads it otherwise); the reader reads
// no more.
void ReleaseChunkBuffer(CacheReader& reader);

// Closes the entry and gives back the chunk buffer.
void CloseReader(CacheReader& reader);
