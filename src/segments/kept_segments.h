// The present segments between the two passes. The header pass keeps each segment's stream open
// right behind the header records it read, so that the image pass goes on from there and every
// segment is decoded once. A kept stream can be released at any time, when its descriptor or its
// memory is needed; the image pass then opens that segment again and skips its header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "segments/discovery.h"
#include "segments/segment_stream.h"

// The most header bytes kept of a segment, as read, for an image pass that starts inside them.
inline constexpr std::size_t kKeptHeaderSize = 65536;

// The most image bytes that reader threads read ahead of a segment's header (see KeptSegment).
inline constexpr std::size_t kReadAheadSize = 1 << 20;

// Bytes on the heap that grow as they are added: as much memory as what is kept of a segment takes
// (its header, a few kilobytes as a rule, and the image bytes read ahead), none before it is read.
struct HeaderBytes {
    unsigned char* data = nullptr;
    std::size_t capacity = 0;

    HeaderBytes() = default;
    HeaderBytes(const HeaderBytes&) = delete;
    HeaderBytes& operator=(const HeaderBytes&) = delete;
    ~HeaderBytes();
};

// Makes room for `size` bytes in all, keeping those held. False when `size` is above `limit` or
// the memory cannot be had; the bytes held are left as they were.
bool Reserve(HeaderBytes& bytes, std::size_t size, std::size_t limit = kKeptHeaderSize);

// Gives the memory back.
void Free(HeaderBytes& bytes);

struct KeptSegment {
    SegmentStream stream;          // open while kept; closed when released or finished
    std::uint64_t headerRead = 0;  // decompressed bytes that the header records took
    // Set when a reader thread has read the whole header, every record of it in `headerBytes`,
    // and left the stream open right behind it; cleared when the stream is released.
    bool headerReady = false;
    // The header records as read, before any change, when all of them could be kept
    // (`headerKept`): at most kKeptHeaderSize bytes. Given back when the segment is released.
    HeaderBytes headerBytes;
    bool headerKept = false;
    // A reader thread that has read the header reads on while the block that holds the image
    // bytes behind it is fresh in the processor's cache: up to kReadAheadSize bytes, kept in
    // `headerBytes` right behind the header, and the stream's status after them (BZ_OK when it
    // goes on, BZ_STREAM_END or a failure when it does not).
    std::uint64_t aheadCount = 0;
    int aheadStatus = BZ_OK;
};

// Closes the segment's stream and gives back its header bytes.
void Release(KeptSegment& segment);

using KeptSegments = std::array<KeptSegment, kSegmentCount>;

// Releases every segment but the one at position `except` (-1: every segment). True when the
// stream of one of them was open.
bool ReleaseKept(KeptSegments& kept, int except = -1);

// Releases the segments at positions `first` and above.
void ReleaseFrom(KeptSegments& kept, int first);
