// A segment file that our bzip2 decoder refuses and libbzip2 decodes, for the benchmark of a join
// in which one segment goes to libbzip2 (bench/bench.sh compressors). From a segment's decompressed
// content it writes three bzip2 streams one after another:
//   - the header and the first half of the image bytes (libbzip2, block size 9);
//   - one block of the next 480 image bytes with its randomised bit set, made field by field (the
//     test support's HandMadeStream). Randomising changes a block's bytes from its 618th on, so a
//     block this short has nothing to undo: libbzip2 decodes it to those very bytes;
//   - the rest of the image bytes (libbzip2, block size 9).
// The file is read back with libbzip2 before it is written: it must decompress to the content.
//
//   velmarod_refused_segment CONTENT OUTPUT
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fixture.h"

namespace {

constexpr std::size_t kRandomisedImageBytes = 480;  // at most 600 bytes after the first stage

std::string RefusedSegment(const std::string& content) {
    if (content.size() < 8) throw std::runtime_error("the content is too short for a header");
    const std::size_t header = fixture::TotalHeaderLengthOf(content);
    if (header > content.size() || content.size() - header < 2 * kRandomisedImageBytes) {
        throw std::runtime_error("the content holds too few image bytes");
    }
    const std::size_t split = header + (content.size() - header) / 2;

    fixture::HandMadeBlock block;
    block.bytes = fixture::FirstStage(std::string_view(content).substr(split, kRandomisedImageBytes));
    block.randomised = true;
    const fixture::BlockLayout randomised = fixture::HandMadeStream({block});
    if (randomised.content != content.substr(split, kRandomisedImageBytes)) {
        throw std::runtime_error("libbzip2 does not decode the randomised block to its bytes");
    }

    const std::string file = fixture::Compress(std::string_view(content).substr(0, split), 9) +
                             randomised.file +
                             fixture::Compress(content.substr(split + kRandomisedImageBytes), 9);
    const fixture::Decompression back = fixture::Decompress(file);
    if (!back.sound || back.bytes != content) {
        throw std::runtime_error("libbzip2 does not decompress the file to the content");
    }
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmarod_refused_segment CONTENT OUTPUT\n");
        return 2;
    }
    try {
        const std::string content = fixture::ReadFile(argv[1]);
        if (content.empty()) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        fixture::WriteFile(argv[2], RefusedSegment(content));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmarod_refused_segment: %s\n", error.what());
        return 1;
    }
    return 0;
}
