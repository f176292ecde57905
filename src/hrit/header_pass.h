// The header pass: reads the header records of every present segment and writes the header of the
// combined file.
//
// The combined header is, in this order:
//   1. every record of type 0..128 of the first present segment, adjusted to describe the whole
//      image of M = last + 1 bands: data field length and NL times M, the annotation rebuilt as
//      "HRIT_MTSAT%1d_" + text[12..24] + text[4..10], the segment identification set to 0, 1, 1;
//   2. one compensation record (type 130): the first such record read, followed by the bodies of
//      the later ones, in segment order (left out when no segment has one);
//   3. one observation time record (type 131), built the same way;
//   4. the closing record of the last present segment.
// The total header length of the first record is then patched to the size of all of it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "hrit/record.h"
#include "outcome/outcome.h"
#include "segments/discovery.h"
#include "segments/kept_segments.h"

// What the image pass needs to find and size each segment's image data.
struct SegmentFacts {
    // Per position: the total header length of that segment's (last) primary header.
    std::array<std::uint32_t, kSegmentCount> headerLength{};
    // NC and NL of the last image structure record read; `lines` is the per-segment value.
    std::uint16_t columns = 0;
    std::uint16_t lines = 0;
    // The length of the combined header: where the image data begins in the output.
    std::uint32_t combinedHeaderLength = 0;
};

// A compensation or observation time record merged from all segments: the first record of its
// type whole, prefix included, then the bodies of the later ones.
struct MergedRecord {
    std::array<unsigned char, kMaxRecordLength> bytes{};
    int length = 0;  // 0 until a record of this type has been taken
};

// The merged records of the pass, 64 KB: the caller keeps them for the whole run, off the stack.
struct HeaderBuffers {
    MergedRecord compensation;
    MergedRecord observationTime;
};

// Runs the header pass over the present segments from `first` to `last` of `segments`, writing
// the combined header to the start of `output` and leaving `output` positioned right behind it.
// With `threads` above 1 the headers are read ahead on that many threads (with the image bytes
// behind them, when the output is a regular file); the rules are applied in segment order all
// the same, and whatever the reading ahead did not finish normally is read here as with one
// thread, so that the results are those of one thread.
// Each segment is read through its entry of `kept`, whose stream stays open behind the header
// records for the image pass; when opening a segment or decoding its first block fails while
// other streams are kept, they are released and it is tried once more. `work` holds each record
// as it is read; on return it holds the closing record written last. Returns Continue() with
// `facts` filled in, or the failure that ends the run, with every stream closed (the caller closes
// the output). A header that cannot be used (see the checks in the implementation) fails like an
// unreadable one, with "read header(N) error!".
Outcome RunHeaderPass(const SegmentSet& segments, std::FILE* output, KeptSegments& kept,
                      WorkBuffer& work, HeaderBuffers& buffers, SegmentFacts& facts,
                      int threads = 1);
