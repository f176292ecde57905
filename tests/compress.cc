/*
 * Compresses a whole byte string in memory into one bzip2 stream, draining libbzip2's output
 * through a fixed buffer until the stream ends.
 */
#include "compress.h"

#include <bzlib.h>

#include <stdexcept>

namespace fixture {

std::string Compress(std::string_view data) {
    bz_stream stream{};
    if (BZ2_bzCompressInit(&stream, 1, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init");
    std::string out;
    // libbzip2 takes its input through a non-const pointer, which the view cannot give.
    std::string input(data);
    stream.next_in = input.data();
    stream.avail_in = static_cast<unsigned>(input.size());
    char buffer[65536];
    int status = BZ_RUN_OK;
    do {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = BZ2_bzCompress(&stream, BZ_FINISH);
        // BZ_FINISH_OK means output is still pending, so the loop goes round with an emptied
        // buffer.
        if (status != BZ_FINISH_OK && status != BZ_STREAM_END) throw std::runtime_error("bzip2");
        out.append(buffer, sizeof buffer - stream.avail_out);
    } while (status != BZ_STREAM_END);
    BZ2_bzCompressEnd(&stream);
    return out;
}

}  // namespace fixture
