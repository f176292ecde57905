// Quick look at a joined HRIT image: a reduced 8-bit PNG in which missing bands stand out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace velmarod_tools {

// What the quick look needs from an HRIT header.
struct HritLayout {
    uint32_t headerLength = 0;  // total header length of the primary header: where pixels start
    int columns = 0;            // NC of the image structure record
    int lines = 0;              // NL of the image structure record
};

// Reads the header records at the start of `file` up to the total header length that the
// primary header (the first record) announces, and takes NC and NL from the image structure
// record (the last one, if several). Requires 16 bits per pixel, NC and NL above 0 and
// records that tile the header exactly. Returns true, or false with a one-line reason in
// `error`. Leaves the file positioned at the first pixel on success.
bool ReadHritLayout(std::FILE* file, HritLayout& layout, std::string& error);

// Reduction factor for an image of the given size: the smallest integer that brings the
// larger side to at most 1000 pixels.
int ReductionFactor(int columns, int lines);

// Pixel value that marks a missing band (fill bytes 0xFF 0xFF).
inline constexpr uint16_t kFillPixel = 0xFFFF;

// Writes the quick look of the joined HRIT file `inputPath` to the PNG file `outputPath`:
// the image reduced by ReductionFactor (box average over each factor x factor block), 10-bit
// counts scaled to 8-bit grey, and blocks that are mostly fill drawn as a magenta hatch. The
// image is streamed, one input line at a time. Returns true, or false with a one-line reason
// in `error`; on failure no output file is left behind.
bool WriteQuicklook(const std::string& inputPath, const std::string& outputPath,
                    std::string& error);

}  // namespace velmarod_tools
