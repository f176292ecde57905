// bzip2 streams made with libbzip2's compression interface and read back with its low-level
// decompression interface.
#include <bzlib.h>

#include <stdexcept>

#include "fixture.h"

namespace fixture {

// The whole input is handed over at once and BZ_FINISH repeated until libbzip2 reports the
// stream's end, emptying the 64 KB buffer after each call. Empty data still gives a valid stream,
// one without blocks.
std::string Compress(std::string_view data, int blockSize) {
    bz_stream stream{};
    if (BZ2_bzCompressInit(&stream, blockSize, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2 init");
    }
    // next_in points to non-const characters, so the view is copied first.
    std::string input(data);
    stream.next_in = input.data();
    stream.avail_in = static_cast<unsigned>(input.size());
    std::string out;
    std::vector<char> buffer(65536);
    int status = BZ_RUN_OK;
    do {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<unsigned>(buffer.size());
        status = BZ2_bzCompress(&stream, BZ_FINISH);
        if (status != BZ_FINISH_OK && status != BZ_STREAM_END) throw std::runtime_error("bzip2");
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (status != BZ_STREAM_END);
    BZ2_bzCompressEnd(&stream);
    return out;
}

// Each piece becomes a stream of its own, so n cuts give n + 1 streams. The cuts are ascending
// offsets within `data`: cuts 3 and 5 in 8 bytes give pieces of 3, 2 and 3 bytes.
std::string CompressPieces(std::string_view data, const std::vector<std::size_t>& cuts) {
    std::string out;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        out += Compress(data.substr(from, cut - from));
        from = cut;
    }
    return out + Compress(data.substr(from));
}

// The outer loop takes one concatenated stream per turn, with a fresh decompressor. bytesPerCall
// must be above zero, since a call without output room makes no progress.
Decompression Decompress(std::string_view file, const DecompressOptions& options) {
    std::string input(file);
    char* next = input.data();
    auto available = static_cast<unsigned>(input.size());
    std::vector<char> buffer(options.bytesPerCall);
    Decompression result;
    while (available > 0) {
        bz_stream stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init");
        stream.next_in = next;
        stream.avail_in = available;
        const std::size_t before = result.bytes.size();
        int status = BZ_OK;
        do {
            stream.next_out = buffer.data();
            // A full buffer may mean that more output is pending although the input is used up,
            // hence the avail_out test below.
            stream.avail_out = static_cast<unsigned>(buffer.size());
            status = BZ2_bzDecompress(&stream);
            if (status == BZ_OK || status == BZ_STREAM_END) {
                result.bytes.append(buffer.data(), buffer.size() - stream.avail_out);
            }
            // A stream whose compressed bytes run out before its end makes no more progress.
        } while (status == BZ_OK && (stream.avail_in > 0 || stream.avail_out == 0) &&
                 result.bytes.size() <= options.cap);
        // What this stream left unread is where the next one starts.
        next = stream.next_in;
        available = stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        // Bytes decoded before a failure stay in the result, but the failed stream gets no entry
        // in streamSizes.
        if (status != BZ_STREAM_END || result.bytes.size() > options.cap) {
            result.sound = false;
            break;
        }
        result.streamSizes.push_back(result.bytes.size() - before);
    }
    return result;
}

}  // namespace fixture
