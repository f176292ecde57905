// Very large bzip2 streams made cheaply: the compressed blocks of small pieces, repeated.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

// One bzip2 stream (block size 900k) whose decompressed content is each piece repeated its count
// of times, in order. Each piece is compressed once, as a single block, and that block's bits are
// repeated, so a stream of gigabytes takes a few kilobytes and no time to make. Every piece must fit
// one block: at most about 900 000 bytes, fewer of them when runs of 4 to 255 equal bytes are
// rare, many more when they are long.
std::string RepeatedBlocks(const std::vector<std::pair<std::string, std::size_t>>& pieces);

}  // namespace fixture
