// Where the image bytes of a join go: the output through stdio, or one band at its own place.
//
// The image pass on one thread writes through stdio, in order; the fast path's threads each write
// one band of the output, or part of it, at its own place with positional writes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The output through stdio: each piece written at the current position.
struct StdioSink {
    std::FILE* file = nullptr;
    std::int64_t written = 0;  // bytes written so far
};

// One band of a regular output file, written with positional writes at `offset` and on, to the
// descriptor `descriptor`: at most `room` bytes in all. A piece beyond them, or a piece while
// `stop` is set, is not written.
struct BandSink {
    int descriptor = -1;
    off_t offset = 0;
    std::int64_t room = 0;
    const std::atomic<bool>* stop = nullptr;
    std::int64_t written = 0;  // bytes written so far
};

// Writes the n bytes at `bytes` into the sink as one piece. False when the piece was not stored
// whole (a failed or short write, which includes every stdio write of 0 bytes), or, for a band,
// not written as said above.
bool WritePiece(StdioSink& sink, const unsigned char* bytes, std::size_t n);
bool WritePiece(BandSink& sink, const unsigned char* bytes, std::size_t n);

// Writes all n bytes at `offset` of `descriptor` with positional writes. False when the file takes
// fewer (a full disk, say).
bool WriteAt(int descriptor, const unsigned char* bytes, std::size_t n, off_t offset);
