#include "warm/warm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

#include "bzip2/decoder.h"
#include "fastpath/fast_path.h"
#include "hrit/record_reading.h"
#include "io/descriptor.h"
#include "io/file.h"
#include "outcome/warm_outcome.h"
#include "segments/libbzip2_reader.h"

namespace {

// Where a decode into an entry stands.
struct Decoding {
    cache::EntryWriter* writer = nullptr;
    std::uint64_t at = 0;  // decompressed bytes so far
    HeaderWalk walk;
};

void Put(Decoding& decoding, const unsigned char* bytes, std::size_t n) {
    cache::WriteEntryBytes(*decoding.writer, decoding.at, bytes, n);
    FeedHeaderWalk(decoding.walk, bytes, n);
    decoding.at += n;
}

// Decodes the file at `descriptor` to its end with our decoder. False where it refuses anything.
bool DecodeWithOurs(int descriptor, Decoding& decoding, unsigned char* buffer) {
    const std::unique_ptr<bzip2::Decoder> decoder(new (std::nothrow) bzip2::Decoder);
    if (decoder == nullptr) return false;
    bzip2::Source source;
    source.fd = descriptor;
    bzip2::Start(*decoder, source);
    for (;;) {
        switch (bzip2::NextBlock(*decoder)) {
            case bzip2::Status::kBlock: {
                bzip2::Status status = bzip2::Status::kBlock;
                while (status == bzip2::Status::kBlock) {
                    std::size_t taken = 0;
                    status = bzip2::Take(*decoder, buffer, cache::kChunkBytes, taken);
                    Put(decoding, buffer, taken);
                }
                if (status != bzip2::Status::kBlockEnd) return false;
                break;
            }
            case bzip2::Status::kStreamEnd: {
                bzip2::Position behind;
                if (!bzip2::SavePosition(*decoder, behind)) return false;
                cache::AddStreamEnd(*decoding.writer,
                                    {decoding.at, behind.byte + (behind.bit > 0 ? 1 : 0)});
                break;
            }
            case bzip2::Status::kEndOfInput:
                return !decoding.writer->facts.streams.empty();
            case bzip2::Status::kBlockEnd:
            case bzip2::Status::kRefused:
                return false;
        }
    }
}

// Decodes the file at `descriptor` to its end with libbzip2, stream after stream, as long as the
// file goes on. False where a stream fails or the file does not end with one.
bool DecodeWithLibbzip2(int descriptor, Decoding& decoding, unsigned char* buffer,
                        std::uint64_t fileBytes) {
    File file(fdopen(dup(descriptor), "rb"));
    Libbzip2Reader reader;
    if (file == nullptr || !StartLibbzip2Reader(reader, file.get())) return false;
    constexpr int kPiece = 1 << 16;
    for (;;) {
        const ReadResult read = ReadBytes(reader, buffer, kPiece);
        if (read.end != ReadEnd::kMore && read.end != ReadEnd::kStreamEnd) return false;
        Put(decoding, buffer, static_cast<std::size_t>(read.count));
        if (read.end == ReadEnd::kMore) continue;
        if (GoOnToNextStream(reader) != NextStream::kOpened) return false;
        const long position = std::ftell(file.get());
        if (position < 0) return false;
        const std::uint64_t end =
            static_cast<std::uint64_t>(position) - static_cast<std::uint64_t>(reader.carry.count);
        cache::AddStreamEnd(*decoding.writer, {decoding.at, end});
        if (end == fileBytes) return true;
    }
}

// A file for the fast path's output, which is of no use here: unnamed, in the cache's directory
// where it can be (no other file system filled), else where tmpfile puts it.
File ScratchOutput(const cache::Store& store) {
    const Descriptor directory = cache::OpenDirectory(store);
    if (directory.IsOpen()) {
        const int fd = openat(directory.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            File output(fdopen(fd, "w+b"));
            if (output != nullptr) return output;
            close(fd);
        }
    }
    return File(std::tmpfile());
}

// Decodes the regular file at `descriptor` into the cache with the fast path on `threads` threads
// (its blocks spread over them), as a join of it alone would store it. False when the fast path
// did not store it.
bool WarmWithFastPath(const cache::Store& store, const std::string& path, int descriptor,
                      int threads) {
    SegmentSet segments;
    segments.names[0] = path;
    segments.present[0] = true;
    segments.first = 0;
    segments.last = 0;
    OpenedSegments opened;
    const int own = dup(descriptor);
    if (own < 0) return false;
    opened.files[0] = File(fdopen(own, "rb"));
    if (opened.files[0] == nullptr) {
        close(own);
        return false;
    }
    const File output = ScratchOutput(store);
    const std::unique_ptr<CombinedHeader> header(new (std::nothrow) CombinedHeader);
    if (output == nullptr || header == nullptr || !IsRegularFile(output.get())) return false;
    FastPathReport report;
    RunFastPath(segments, opened, output.get(), threads, *header, &report, &store);
    return report.entriesStored == 1;
}

}  // namespace

WarmEnd WarmSegment(const cache::Store& store, const std::string& path, unsigned char* buffer,
                    int threads) {
    if (!cache::HasStore(store)) return WarmEnd::kNoDirectory;
    // Never waits on a pipe: only a regular file is read.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!file.IsOpen()) return WarmEnd::kNotOpened;
    if (fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return WarmEnd::kNotRegular;
    cache::SegmentKey key;
    cache::Entry entry;
    switch (cache::LookUp(store, file.fd, true, key, entry)) {
        case cache::Lookup::kHit:
            return WarmEnd::kCached;
        case cache::Lookup::kNotCached:
            return WarmEnd::kNotRead;
        case cache::Lookup::kMiss:
            break;
    }
    // The fast path spreads the segment's blocks over the threads and stores it as a join would;
    // what it does not store is decoded here from its start, with our decoder or libbzip2.
    if (threads > 0 && WarmWithFastPath(store, path, file.fd, threads)) return WarmEnd::kCached;
    cache::EntryWriter writer;
    Decoding decoding;
    decoding.writer = &writer;
    if (!cache::BeginStoring(store, key, writer)) return WarmEnd::kNotStored;
    if (!DecodeWithOurs(file.fd, decoding, buffer)) {
        // Ours refused: libbzip2 decodes it anew, from its start.
        if (!cache::BeginStoring(store, key, writer)) return WarmEnd::kNotStored;
        decoding = Decoding{};
        decoding.writer = &writer;
        if (!DecodeWithLibbzip2(file.fd, decoding, buffer, key.bytes)) return WarmEnd::kNotClean;
    }
    if (!decoding.walk.ended || writer.facts.streams.empty() ||
        decoding.walk.length >= writer.facts.streams.front().decoded) {
        return WarmEnd::kHeaderBeyondStream;
    }
    if (!cache::Unchanged(file.fd, key)) return WarmEnd::kChanged;
    if (!cache::FinishStoring(store, key, file.fd, writer, decoding.at, decoding.walk.length)) {
        return WarmEnd::kNotStored;
    }
    return WarmEnd::kCached;
}

std::vector<WarmEnd> WarmSegments(const cache::Store& store, const std::vector<std::string>& paths,
                                  int threads) {
    std::vector<WarmEnd> ends(paths.size(), WarmEnd::kNoMemory);
    const std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[cache::kChunkBytes]);
    if (buffer == nullptr) return ends;
    // One segment after the other, each on every thread.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ends[i] = WarmSegment(store, paths[i], buffer.get(), threads);
    }
    return ends;
}

const char* WhyNotCached(WarmEnd end) {
    switch (end) {
        case WarmEnd::kCached:
            return nullptr;
        case WarmEnd::kNoDirectory:
            return kWhyNoDirectory;
        case WarmEnd::kNotOpened:
            return kWhyNotOpened;
        case WarmEnd::kNotRegular:
            return kWhyNotRegular;
        case WarmEnd::kNotRead:
            return kWhyNotRead;
        case WarmEnd::kNotClean:
            return kWhyNotClean;
        case WarmEnd::kHeaderBeyondStream:
            return kWhyHeaderBeyondStream;
        case WarmEnd::kChanged:
            return kWhyChanged;
        case WarmEnd::kNotStored:
            return kWhyNotStored;
        case WarmEnd::kNoMemory:
            break;
    }
    return kWhyNoMemory;
}
