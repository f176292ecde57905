// The image pass: the image data of every segment position appended to the output, on one thread.
//
// It appends the image data of every segment position from 0 to `last` to the output, right
// behind the combined header, on the calling thread, with libbzip2. A present segment goes on
// from where the header pass left its reader: the rest of its header (its own total header length
// in bytes) is skipped, and everything after it is copied in pieces of one image line, across its
// bzip2 streams (image_data.h). A segment whose reader was released is opened again and
// decompressed from its start. A missing segment, also before the first present one, becomes NL
// fill lines of 0xFF bytes, so that the image keeps its geometry.
#pragma once

#include <cstdio>

#include "hrit/header_rules.h"
#include "hrit/record.h"
#include "outcome/outcome.h"
#include "segments/discovery.h"
#include "segments/kept_segments.h"

// Runs the image pass over the segments that the header pass left in `kept`, each line through
// `work`. NC of `facts` must be 1..32767 as a signed 16-bit number, which the header rules ensure;
// NL is taken as a signed 16-bit number too (0 or less: no fill lines). The results are those of
// decompressing every segment anew from its start: where going on with a kept reader could differ
// from that (a segment opened again, a further stream that needs its own decompressor), the other
// kept readers are released first, so that no open fails for want of what they hold. Returns
// Continue(), or the failure that ends the run, with every reader closed either way (the caller
// closes the output).
Outcome RunImagePass(const SegmentSet& segments, const SegmentFacts& facts, std::FILE* output,
                     KeptSegments& kept, WorkBuffer& work);
