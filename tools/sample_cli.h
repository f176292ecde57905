// The command line of velmarod-sample:
//
//   velmarod-sample ir|vis OUT_DIR [--time YYYYMMDDhhmm] [--skip N[,N...]] [--streams N] [--seed N]
//
// Options may come in any order and more than once (the last value counts, --skip lists add up).
#pragma once

#include <string>

#include "sample_options.h"

namespace velmarod_tools {

// The usage line printed (to standard error) on bad arguments.
inline constexpr const char* kSampleUsage =
    "usage: velmarod-sample ir|vis OUT_DIR [--time YYYYMMDDhhmm] [--skip N[,N...]] "
    "[--streams N] [--seed N]\n";

// Parses "KIND OUT_DIR [options]" (argv[0] is the program name). Besides the options of the
// usage line it takes the unlisted "--size N" (N a multiple of 10, 10..11000), which makes a
// small image for tests; --streams takes 1..1000, --seed any unsigned 64-bit number. Returns
// true and fills `options`, or false with a one-line reason in `error` (no newline), leaving
// `options` as it was.
bool ParseSampleArgs(int argc, const char* const* argv, SampleOptions& options, std::string& error);

}  // namespace velmarod_tools
