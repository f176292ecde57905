// The image pass: appends the image data of every segment position from 0 to `last` to the output,
// right behind the combined header.
//
// A present segment is decompressed again from its start; its header (its own total header length
// in bytes) is skipped, and everything after it is copied in pieces of one image line, across all
// of its bzip2 streams. A missing segment, also before the first present one, becomes NL fill
// lines of 0xFF bytes, so that the image keeps its geometry.
#pragma once

#include <cstdio>

#include "hrit/header_pass.h"
#include "hrit/record.h"
#include "outcome/outcome.h"
#include "segments/discovery.h"
#include "segments/segment_stream.h"

// Runs the image pass, reading each present segment through its entry of `streams`. NC of
// `facts` must be 1..32767 as a signed 16-bit number, which the header pass ensures; NL is taken
// as a signed 16-bit number too (0 or less: no fill lines). Returns Continue(), or the failure
// that ends the run; no segment is left open either way (the caller closes the output).
Outcome RunImagePass(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                     SegmentStreams& streams, WorkBuffer& work);
