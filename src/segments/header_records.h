// The header records of a segment as read, kept for image data that start inside them.
//
// A total header length shorter than the records puts the first image bytes among the records'
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/held_bytes.h"

// The most bytes of a header's records kept, as read.
inline constexpr std::size_t kKeptHeaderSize = 65536;

struct HeaderRecords {
    HeldBytes bytes;           // from the segment's first byte on, while `kept`
    bool kept = false;         // all of them fit kKeptHeaderSize
    std::uint64_t length = 0;  // decompressed bytes that the records took, kept or not
};

// Starts keeping the records of a segment: nothing read yet.
void StartKeeping(HeaderRecords& records);

// Counts `record` (a whole header record of `length` bytes, as read) into `records`, and keeps
// its bytes while all of them fit kKeptHeaderSize. Returns `kept`.
bool KeepRecord(HeaderRecords& records, const unsigned char* record, std::size_t length);

// Gives the bytes back; nothing is kept afterwards.
void ForgetRecords(HeaderRecords& records);
