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

struct KeptSegment {
    SegmentStream stream;          // open while kept; closed when released or finished
    std::uint64_t headerRead = 0;  // decompressed bytes that the header records took
    // Set when a reader thread has read the whole header, every record of it in `headerBytes`,
    // and left the stream open right behind it; cleared when the stream is released.
    bool headerReady = false;
    // The first bytes of the header records as read, before any change: all of them when
    // `headerRead` is at most kKeptHeaderSize.
    std::array<unsigned char, kKeptHeaderSize> headerBytes{};
};

using KeptSegments = std::array<KeptSegment, kSegmentCount>;

// Closes the stream of every segment but the one at position `except` (-1: of every segment),
// and clears their `headerReady`. True when one of them was open.
bool ReleaseKept(KeptSegments& kept, int except = -1);

// Closes the streams of the segments at positions `first` and above, and clears their
// `headerReady`.
void ReleaseFrom(KeptSegments& kept, int first);
