/*
 * Reads a file of bzip2 streams one after another, with a new libbzip2 handle for each stream.
 * Opening leaves a handle on the first stream; ReadBytes delivers until kStreamEnd, and
 * GoOnToNextStream then replaces the handle, passing on through `carry` the bytes already taken
 * from the file. A null `handle` or `file` marks what is closed, and closing and retrying rely on
 * it.
 */
#include "segments/libbzip2_reader.h"

#include <cstring>
#include <utility>

namespace {

// Opens a handle on the reader's file, starting with the carried bytes.
bool OpenHandle(Libbzip2Reader& reader) {
    int status = BZ_OK;
    // Only read: the handle takes a copy of them.
    void* carried = reader.carry.bytes.data();
    reader.handle = BZ2_bzReadOpen(&status, reader.file, 0, 0, carried, reader.carry.count);
    if (status == BZ_OK) return true;
    reader.handle = nullptr;
    return false;
}

void CloseHandle(Libbzip2Reader& reader) {
    if (reader.handle == nullptr) return;
    int ignored = BZ_OK;
    BZ2_bzReadClose(&ignored, reader.handle);
    reader.handle = nullptr;
}

}  // namespace

Libbzip2Reader::~Libbzip2Reader() { CloseReader(*this); }

bool OpenLibbzip2Reader(Libbzip2Reader& reader, const std::string& name) {
    CloseReader(reader);
    return OpenLibbzip2Reader(reader, OpenFile(name, "rb"), name);
}

bool OpenLibbzip2Reader(Libbzip2Reader& reader, File file, const std::string& name) {
    CloseReader(reader);
    // Set before the handle is tried, and left alone by CloseReader, so that OpenAgain has a name
    // even after a failure here.
    reader.name = name;
    reader.owned = std::move(file);
    reader.file = reader.owned.get();
    reader.carry.count = 0;
    if (reader.file != nullptr && OpenHandle(reader)) return true;
    CloseReader(reader);
    return false;
}

bool StartLibbzip2Reader(Libbzip2Reader& reader, std::FILE* file) {
    CloseReader(reader);
    reader.name.clear();
    reader.file = file;
    reader.carry.count = 0;
    if (std::fseek(file, 0, SEEK_SET) == 0 && OpenHandle(reader)) return true;
    CloseReader(reader);
    return false;
}

ReadResult ReadBytes(Libbzip2Reader& reader, unsigned char* out, int n) {
    int status = BZ_OK;
    const int count = BZ2_bzRead(&status, reader.handle, out, n);
    switch (status) {
        case BZ_OK:
            return {count, ReadEnd::kMore};
        case BZ_STREAM_END:
            return {count, ReadEnd::kStreamEnd};
        case BZ_MEM_ERROR:
            return {0, ReadEnd::kNoMemory};
        default:
            return {0, ReadEnd::kFailed};
    }
}

NextStream GoOnToNextStream(Libbzip2Reader& reader) {
    void* unused = nullptr;
    int count = 0;
    int status = BZ_OK;
    // Succeeds only when the handle's last read ended with BZ_STREAM_END; otherwise libbzip2
    // reports a sequence error.
    BZ2_bzReadGetUnused(&status, reader.handle, &unused, &count);
    if (status != BZ_OK) {
        CloseHandle(reader);
        return NextStream::kReadFailed;
    }
    // The unused bytes live in the handle: copy them before it is closed.
    reader.carry.count = count;
    // With 5000 bytes taken from the file and a stream ending after 3000, 2000 are carried: the
    // file position is already behind them, so the next handle could not read them itself.
    if (count > 0) std::memcpy(reader.carry.bytes.data(), unused, static_cast<std::size_t>(count));
    CloseHandle(reader);
    return OpenHandle(reader) ? NextStream::kOpened : NextStream::kOpenFailed;
}

bool RetryNextStream(Libbzip2Reader& reader) {
    return reader.handle == nullptr && reader.file != nullptr && OpenHandle(reader);
}

bool OpenAgain(Libbzip2Reader& reader) {
    if (reader.name.empty()) return false;
    const std::string name = reader.name;
    return OpenLibbzip2Reader(reader, name);
}

void CloseReader(Libbzip2Reader& reader) {
    // The handle goes first, since it reads from the file. A lent file is only forgotten here:
    // `owned` is empty then.
    CloseHandle(reader);
    reader.owned.reset();
    reader.file = nullptr;
}
