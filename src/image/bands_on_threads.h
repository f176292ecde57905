// The image pass on several threads at once, each band written at its own place in the output.
#pragma once

#include <cstdio>

#include "hrit/header_pass.h"
#include "segments/discovery.h"
#include "segments/kept_segments.h"

// Tries the image pass on `threads` threads: up to that many segments decoded at once, the band of
// position p written with positional writes at the end of the combined header plus p bands of
// NC x NL x 2 bytes, fill bands likewise. Only the normal case is taken on: the output a regular
// file with no write error so far, every present segment a regular file delivering exactly one
// band of image data, every write complete. True when every band was written so. Otherwise false:
// then either nothing was tried, or every thread has finished or given up its band, every kept
// stream was released and the output was cut back to the end of the combined header; either way
// the image pass on one thread is to run from the start.
bool WriteBandsOnThreads(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                         KeptSegments& kept, int threads);
