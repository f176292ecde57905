// A segment file read through libbzip2's stdio read interface, the reference decoder.
//
// It is the reader that the passes on one thread use, and that the fast path falls back on for a
// segment that our own decoder does not take. Each bzip2 stream of the file has a decompressing
// handle of its own. libbzip2 reads the file in pieces of its own size, so when a stream ends it
// may have read compressed bytes beyond it; those are carried over to the handle of the next
// stream, which starts with them.
#pragma once

#include <bzlib.h>

#include <array>
#include <cstdio>
#include <string>

#include "io/file.h"
#include "segments/reading.h"

// Compressed bytes that a stream's handle read from the file beyond the end of its stream, handed
// to the handle of the next stream.
struct CarryOver {
    std::array<unsigned char, BZ_MAX_UNUSED> bytes{};
    int count = 0;
};

struct Libbzip2Reader {
    File owned;                 // the file, when the reader opened it itself
    std::FILE* file = nullptr;  // the file read: `owned`, or one lent by the caller
    BZFILE* handle = nullptr;   // the current stream's handle
    CarryOver carry;            // what the last stream's handle had read beyond its end
    std::string name;           // the name to open it again by; empty when it cannot be

    Libbzip2Reader() = default;
    Libbzip2Reader(const Libbzip2Reader&) = delete;
    Libbzip2Reader& operator=(const Libbzip2Reader&) = delete;
    ~Libbzip2Reader();
};

// Opens the file `name` with "rb" and a handle on its first stream (verbosity 0, small 0, nothing
// carried over); the reader can open it again by that name. False when either cannot be opened;
// nothing is left open then.
bool OpenLibbzip2Reader(Libbzip2Reader& reader, const std::string& name);

// The same for the file `file`, already opened with "rb" by the caller and handed to the reader.
bool OpenLibbzip2Reader(Libbzip2Reader& reader, File file, const std::string& name);

// Reads the file `file`, lent by the caller and kept open by it, from its start (it is
// repositioned there): a handle on its first stream. The reader cannot open it again. False when
// it cannot be repositioned or the handle cannot be opened.
bool StartLibbzip2Reader(Libbzip2Reader& reader, std::FILE* file);

// libbzip2's BZ2_bzRead: BZ_OK is kMore, BZ_STREAM_END kStreamEnd, BZ_MEM_ERROR kNoMemory, any
// other status kFailed. The end of a stream may come with the read that delivers its last byte or
// with the one after it, as libbzip2's reads fall. After kStreamEnd, only GoOnToNextStream may
// follow.
ReadResult ReadBytes(Libbzip2Reader& reader, unsigned char* out, int n);

// Takes the bytes that the ended stream's handle read beyond its end (kReadFailed when they cannot
// be taken), closes that handle, and opens the next stream's, starting with them (kOpenFailed when
// it cannot be: the file stays open, and RetryNextStream may try again).
NextStream GoOnToNextStream(Libbzip2Reader& reader);

// Opens the next stream once more after GoOnToNextStream failed to, with the same carried bytes
// (opening reads nothing from the file). False on failure.
bool RetryNextStream(Libbzip2Reader& reader);

// Whether bytes were carried over into the stream just opened.
inline bool MoreInputSeen(const Libbzip2Reader& reader) { return reader.carry.count > 0; }

// Lets the reader open the file `name` again, when it must, by that name.
inline void AllowOpeningAgain(Libbzip2Reader& reader, const std::string& name) {
    reader.name = name;
}

// Closes the reader and opens the file by its name again, from its start. False when it has no
// name or cannot be opened.
bool OpenAgain(Libbzip2Reader& reader);

// Whether a handle is open on the file.
inline bool IsOpen(const Libbzip2Reader& reader) { return reader.handle != nullptr; }

// Closes the handle, and the file when the reader opened it. Results are not looked at.
void CloseReader(Libbzip2Reader& reader);
