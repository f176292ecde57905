// The header records of one sample segment, as they are before compression.
//
// Each segment's header holds, in this order: primary header (type 0, total header length and
// data field length in bits), image structure (1: 16 bits per pixel, NC = image size, NL = band
// lines, uncompressed), image navigation (2: GEOS(140.00), scaling factors and offsets that scale
// with the image), image data function (3: a 10-bit calibration table to kelvin or albedo),
// annotation (4: the file name without ".bz2"), time stamp (5: CDS time of the band's first
// line), segment identification (128: segment, 10 segments, first line), a type-129 record,
// compensation (130) and observation time (131) with five LINE:= entries per band, and a closing
// quality record (132).
#pragma once

#include <vector>

#include "sample_options.h"

namespace velmarod_tools {

// The header records of segment `segment` (1..10), with the total header length filled in. The
// options must hold a valid time stamp (ParseTimeStamp).
std::vector<unsigned char> BuildSegmentHeader(const SampleOptions& options, int segment);

}  // namespace velmarod_tools
