/*
 * Turns fuzzer bytes into a list of segment descriptions and back, and builds the segment file
 * that each description stands for. Decode splits the bytes after the three-byte head at each
 * separator and hands every piece to DecodeChunk, which bends odd values into range instead of
 * rejecting them. SegmentFile then compresses a structured chunk piece by piece and alters its
 * end, or passes raw content through.
 */
#include "fuzz_input.h"

#include <algorithm>
#include <stdexcept>

#include "fixture.h"

namespace fuzzinput {

namespace {

Chunk DecodeChunk(std::string_view bytes) {
    Chunk chunk;
    if (bytes.empty()) return chunk;
    const auto kind = static_cast<unsigned char>(bytes[0]);
    bytes.remove_prefix(1);
    if ((kind & 0x80) != 0) {
        chunk.raw = true;
        chunk.content = std::string(bytes);
        return chunk;
    }
    const int cuts = kind & 3;
    chunk.tail = static_cast<Tail>((kind >> 2) & 3);
    std::vector<std::size_t> offsets;
    // Stops early when fewer than two bytes remain, so a chunk may get fewer cuts than its kind
    // byte asks for; a single leftover byte becomes content.
    for (int i = 0; i < cuts && bytes.size() >= 2; ++i) {
        offsets.push_back(static_cast<std::size_t>(static_cast<unsigned char>(bytes[0]) << 8 |
                                                   static_cast<unsigned char>(bytes[1])));
        bytes.remove_prefix(2);
    }
    chunk.content = std::string(bytes);
    // The content length is known only once the cut bytes are removed. With 10 bytes of content,
    // offset 261 becomes 261 % 11 = 8; a cut at 10, the very end, stays possible.
    for (std::size_t& offset : offsets) offset %= chunk.content.size() + 1;
    std::sort(offsets.begin(), offsets.end());
    chunk.cuts = offsets;
    return chunk;
}

}  // namespace

Input Decode(const std::uint8_t* data, std::size_t size) {
    Input input;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() < 3) return input;
    input.fullDisk = (data[0] & 1) != 0;
    // Bytes 04 00 set only bit 10, which the mask drops, so presence falls back to segment 1.
    input.presence = static_cast<std::uint16_t>((data[1] << 8 | data[2]) & 0x3FF);
    if (input.presence == 0) input.presence = 1;
    std::string_view rest = bytes.substr(3);
    for (;;) {
        const std::size_t at = rest.find(kSeparator);
        // Without a further separator `at` is npos, and substr takes all that is left.
        input.chunks.push_back(DecodeChunk(rest.substr(0, at)));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + kSeparator.size());
    }
    return input;
}

std::string Encode(const Input& input) {
    std::string out;
    out += static_cast<char>(input.fullDisk ? 1 : 0);
    out += static_cast<char>(input.presence >> 8);
    out += static_cast<char>(input.presence & 0xFF);
    for (std::size_t i = 0; i < input.chunks.size(); ++i) {
        const Chunk& chunk = input.chunks[i];
        if (i > 0) out += kSeparator;
        if (chunk.raw) {
            out += static_cast<char>(0x80);
        } else {
            // Two cuts with kCutEnd give 2 | 3 << 2 = 14; more than three cuts would spill into
            // the tail's bits.
            out += static_cast<char>(chunk.cuts.size() | static_cast<std::size_t>(chunk.tail) << 2);
            for (const std::size_t cut : chunk.cuts) {
                out += static_cast<char>(cut >> 8 & 0xFF);
                out += static_cast<char>(cut & 0xFF);
            }
        }
        out += chunk.content;
    }
    return out;
}

std::string SegmentFile(const Chunk& chunk) {
    if (chunk.raw) return chunk.content;
    std::string file = fixture::CompressPieces(chunk.content, chunk.cuts);
    switch (chunk.tail) {
        case Tail::kNone:
            break;
        case Tail::kZeros:
            file += std::string(4, '\0');
            break;
        case Tail::kStreamStart:
            file += "BZh9";
            break;
        case Tail::kCutEnd:
            file.resize(file.size() - 4);  // a stream is never shorter than 14 bytes
            break;
    }
    return file;
}

}  // namespace fuzzinput
