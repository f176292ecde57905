// Compressed output of one segment file: bytes handed over piece by piece leave as a row of bzip2
// streams (block size 900 kB), each ending at a decompressed offset fixed in advance, so that a
// file can be split into several streams anywhere, also inside a piece.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace velmarod_tools {

struct Bzip2Writer {
    std::FILE* file = nullptr;        // not owned
    bz_stream stream{};               // libbzip2's state of the stream being written
    bool active = false;              // `stream` initialised and not yet ended
    std::vector<std::uint64_t> ends;  // decompressed offset at which each stream ends
    std::size_t part = 0;             // index of the stream being written
    std::uint64_t written = 0;        // decompressed bytes taken so far
    std::uint64_t compressed = 0;     // compressed bytes written to the file
    std::vector<char> out;            // compressed bytes on their way to the file

    Bzip2Writer() = default;
    Bzip2Writer(const Bzip2Writer&) = delete;
    Bzip2Writer& operator=(const Bzip2Writer&) = delete;
    ~Bzip2Writer();  // releases the state of a stream left unfinished by a failure
};

// Starts the first stream of `file`. `ends` holds one offset per stream, ascending (two equal
// offsets make an empty stream), the last one the total number of bytes to come. False when
// `ends` is empty or a stream cannot be started (or, for an empty first stream, written).
bool StartBzip2(Bzip2Writer& writer, std::FILE* file, const std::vector<std::uint64_t>& ends);

// Compresses the n bytes at `data`, ending a stream and starting the next one at each of the
// offsets that they reach. False when compressing or writing to the file fails, or when the bytes
// run past the last offset.
bool WriteBzip2(Bzip2Writer& writer, const unsigned char* data, std::size_t n);

// Ends the last stream. False when fewer bytes than the last offset were written, or when
// compressing or writing fails. The file itself is neither flushed nor closed.
bool FinishBzip2(Bzip2Writer& writer);

}  // namespace velmarod_tools
