// What the fast path keeps of each present segment from reading its header to writing its band:
// its reader, kept behind the block that ended the header records (with no decoder lent to it),
// the records, and the bytes of that block behind them not read yet.
#pragma once

#include <array>

#include "io/held_bytes.h"
#include "segments/decoder_reader.h"
#include "segments/discovery.h"
#include "segments/header_records.h"

struct FastSegment {
    DecoderReader reader;
    HeaderRecords records;
    bool headerWhole = false;  // the records end with the closing record
    HeldBytes rest;            // the rest of the block that ended the header, when it was held
};

using FastSegments = std::array<FastSegment, kSegmentCount>;

// Closes the segment's reader and gives back what it holds.
void ReleaseFast(FastSegment& segment);
