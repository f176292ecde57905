// The header pass: reads the header records of every present segment, in segment order, with
// libbzip2, and writes the combined header to the output as it goes (header_assembly.h), on the
// calling thread.
#pragma once

#include <cstdio>

#include "cache/store.h"
#include "hrit/header_rules.h"
#include "hrit/record.h"
#include "outcome/outcome.h"
#include "segments/discovery.h"
#include "segments/kept_segments.h"

// Runs the header pass over the present segments from `first` to `last` of `segments`, writing
// the combined header to the start of `output` and leaving `output` positioned right behind it,
// with the total header length of its first record patched.
// Each segment is read through its entry of `kept`, whose reader stays open behind the header
// records for the image pass, with the records kept as read while they fit (header_records.h).
// When opening a segment or decoding its first block fails while other segments are kept, they
// are released and it is tried once more. `work` holds each record as it is read; `header` the
// combined header as it is built. With `cache`, a segment whose entry is there, and checked whole,
// is read from it (cache_reader.h) in place of its file, with the same results. Returns
// Continue() with `header.facts` filled in, or the failure that ends the run, with every reader
// closed (the caller closes the output).
Outcome RunHeaderPass(const SegmentSet& segments, std::FILE* output, KeptSegments& kept,
                      WorkBuffer& work, CombinedHeader& header,
                      const cache::Store* cache = nullptr);
