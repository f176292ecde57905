#include "segments/cache_reader.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

using cache::kChunkBytes;

// Where the current stream's decompressed bytes end.
std::uint64_t StreamEndAt(const CacheReader& reader) {
    return reader.entry.facts.streams[reader.stream].decoded;
}

// Has the chunk that holds byte `at` read and checked. False when it fails its check.
bool HaveChunkOf(CacheReader& reader, std::uint64_t at) {
    const auto index = static_cast<std::size_t>(at / kChunkBytes);
    if (reader.chunkSize > 0 && reader.chunkIndex == index) return true;
    reader.chunkSize = 0;
    std::size_t n = 0;
    if (!cache::ReadChunk(reader.entry, index, reader.chunk.get(), n)) {
        reader.damaged = true;
        return false;
    }
    reader.chunkIndex = index;
    reader.chunkSize = n;
    return true;
}

// Copies n decompressed bytes from `at` on to `out`. False when a chunk fails its check.
bool CopyOut(CacheReader& reader, std::uint64_t at, unsigned char* out, std::size_t n) {
    while (n > 0) {
        if (!HaveChunkOf(reader, at)) return false;
        const auto offset = static_cast<std::size_t>(at % kChunkBytes);
        const std::size_t piece = std::min(n, reader.chunkSize - offset);
        std::memcpy(out, reader.chunk.get() + offset, piece);
        out += piece;
        at += piece;
        n -= piece;
    }
    return true;
}

void Rewind(CacheReader& reader) {
    reader.at = 0;
    reader.stream = 0;
    reader.ended = false;
    reader.fetched = 0;
    reader.carried = 0;
}

}  // namespace

bool OpenCacheReader(CacheReader& reader, cache::Entry&& entry) {
    CloseReader(reader);
    reader.chunk.reset(new (std::nothrow) unsigned char[kChunkBytes]);
    if (reader.chunk == nullptr) return false;
    reader.entry = std::move(entry);
    reader.chunkSize = 0;
    reader.damaged = false;
    Rewind(reader);
    return true;
}

ReadResult ReadBytes(CacheReader& reader, unsigned char* out, int n) {
    if (n < 0 || !IsOpen(reader) || reader.chunk == nullptr) return {0, ReadEnd::kFailed};
    if (n == 0) return {0, ReadEnd::kMore};
    // After a reported end only going on may follow; behind the last stream the file has ended.
    if (reader.ended || reader.stream >= reader.entry.facts.streams.size()) {
        return {0, ReadEnd::kFailed};
    }
    const std::uint64_t left = StreamEndAt(reader) - reader.at;
    const auto wanted = static_cast<std::uint64_t>(n);
    const std::uint64_t count = std::min(wanted, left);
    if (!CopyOut(reader, reader.at, out, static_cast<std::size_t>(count))) {
        return {0, ReadEnd::kFailed};
    }
    reader.at += count;
    if (count < left) return {n, ReadEnd::kMore};
    reader.ended = true;
    return {static_cast<int>(count), ReadEnd::kStreamEnd};
}

NextStream GoOnToNextStream(CacheReader& reader) {
    if (!reader.ended) return NextStream::kReadFailed;
    const cache::EntryFacts& facts = reader.entry.facts;
    // libbzip2 reads the file in pieces of BZ_MAX_UNUSED bytes whenever its input is used up, and
    // the stream ended with its last byte: what it had read beyond that is carried over.
    const std::uint64_t end = facts.streams[reader.stream].compressed;
    while (reader.fetched < end) {
        reader.fetched +=
            std::min<std::uint64_t>(BZ_MAX_UNUSED, facts.compressedBytes - reader.fetched);
    }
    reader.carried = reader.fetched - end;
    ++reader.stream;
    reader.ended = false;
    return NextStream::kOpened;
}

bool RetryNextStream(CacheReader& reader) { return IsOpen(reader); }

bool OpenAgain(CacheReader& reader) {
    if (!IsOpen(reader)) return false;
    Rewind(reader);
    return true;
}

void ReleaseChunkBuffer(CacheReader& reader) {
    reader.chunk.reset();
    reader.chunkSize = 0;
}

void CloseReader(CacheReader& reader) {
    reader.entry = cache::Entry{};
    reader.chunk.reset();
    reader.chunkSize = 0;
    Rewind(reader);
}
