// One bzip2 stream made with libbzip2's compression interface, for building test and fuzz inputs.
#pragma once

#include <string>
#include <string_view>

namespace fixture {

// One bzip2 stream holding `data` (block size 1, which keeps small inputs fast).
std::string Compress(std::string_view data);

}  // namespace fixture
