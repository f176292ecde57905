// Fuzz target of our bzip2 decoder: its contract against libbzip2. Whatever the input, no crash
// and no sanitizer report; and every input that the decoder accepts, libbzip2 decodes soundly to
// the same bytes (so where libbzip2 fails, the decoder must refuse).
//
// Input: a first byte of flags, then
//   - flags bit 0 clear: the rest is the compressed input, as it is;
//   - flags bit 0 set: a block size byte, a count byte (mutations, at most 8), that many mutations
//     of 4 bytes (kind, offset high, offset low, value), then bytes that the target compresses
//     with libbzip2 (in two streams when flags bit 1 is set); each mutation then flips a bit, sets
//     a byte, cuts the compressed bytes, or copies a stretch of them over another place. The block
//     size byte b gives the block size b % 9 + 1, and (b / 9) % 4 makes streams as other
//     compressors write them: bit 0, the first block of each stream with one more table, of
//     20-bit codes, that no selector names (as lbzip2 writes); bit 1, the bytes repeated (at least
//     twice, to 4 KB), so that blocks repeat exactly (a BWT vector of several cycles).
// Flags bits 2-3 choose how many bytes each Take asks for; bits 4-6, after how many blocks the
// decoder saves its position and a new decoder goes on from there (0: never).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bzip2/decoder.h"
#include "fixture.h"

namespace {

// Decompressed bytes beyond this (a bzip2 "bomb") only cost time: such inputs are not compared.
constexpr std::size_t kMaxOutput = 8 << 20;

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

struct Decoded {
    std::string bytes;
    bool accepted = false;
    bool tooLarge = false;
};

Decoded Decode(const std::string& file, std::size_t piece, int resumeAfter) {
    bzip2::Source source;
    source.data = reinterpret_cast<const std::uint8_t*>(file.data());
    source.size = file.size();
    // Kept from input to input, as a thread of the join keeps its decoder: reused memory.
    static bzip2::Decoder first;
    static bzip2::Decoder second;
    bzip2::Decoder* decoder = &first;
    bzip2::Start(*decoder, source);
    std::vector<std::uint8_t> out(piece);
    Decoded result;
    int blocks = 0;
    for (;;) {
        if (resumeAfter > 0 && blocks == resumeAfter) {
            bzip2::Position position;
            if (!bzip2::SavePosition(*decoder, position)) Broken("no position between blocks");
            decoder = &second;
            bzip2::Start(*decoder, source, position);
        }
        const bzip2::Status status = bzip2::NextBlock(*decoder);
        if (status == bzip2::Status::kEndOfInput) {
            result.accepted = true;
            return result;
        }
        if (status == bzip2::Status::kStreamEnd) continue;
        if (status != bzip2::Status::kBlock) return result;
        ++blocks;
        // What the fast path learns of a block before its bytes are taken: its size, its end.
        const std::uint64_t size = bzip2::BlockSize(*decoder);
        const std::uint64_t endBit = bzip2::BlockEndBit(*decoder);
        const std::size_t before = result.bytes.size();
        bzip2::Status taking = bzip2::Status::kBlock;
        while (taking == bzip2::Status::kBlock) {
            std::size_t taken = 0;
            taking = bzip2::Take(*decoder, out.data(), piece, taken);
            if (taken > piece || (taking == bzip2::Status::kBlock && taken != piece)) {
                Broken("a piece of the wrong size");
            }
            result.bytes.append(reinterpret_cast<const char*>(out.data()), taken);
            if (result.bytes.size() > kMaxOutput) {
                result.tooLarge = true;
                return result;
            }
        }
        if (taking != bzip2::Status::kBlockEnd) return result;
        if (result.bytes.size() - before != size) Broken("a block size that its bytes do not match");
        bzip2::Position behind;
        if (!bzip2::SavePosition(*decoder, behind) || behind.byte * 8 + behind.bit != endBit) {
            Broken("a block end that is not where the decoder stands behind it");
        }
    }
}

std::string Structured(const std::uint8_t* data, std::size_t size, bool twoStreams) {
    if (size < 2) return "";
    const int level = data[0] % 9 + 1;
    const unsigned like = data[0] / 9 % 4;
    const std::size_t mutations = data[1] % 9;
    std::size_t at = 2 + 4 * mutations;
    if (at > size) return "";
    std::string plain(reinterpret_cast<const char*>(data + at), size - at);
    if ((like & 2) != 0 && !plain.empty()) {
        const std::string once = plain;
        const std::size_t times = std::max<std::size_t>(2, 4096 / once.size());
        for (std::size_t i = 1; i < times; ++i) plain += once;
    }
    auto compress = [&](const std::string& part) {
        const std::string stream = fixture::Compress(part, level);
        return (like & 1) != 0 ? fixture::WithUnusedTable(stream) : stream;
    };
    std::string file = twoStreams ? compress(plain.substr(0, plain.size() / 2)) +
                                        compress(plain.substr(plain.size() / 2))
                                  : compress(plain);
    for (std::size_t m = 0; m < mutations && !file.empty(); ++m) {
        const std::uint8_t* mutation = data + 2 + 4 * m;
        const std::size_t offset = (std::size_t{mutation[1]} << 8 | mutation[2]) % file.size();
        const std::uint8_t value = mutation[3];
        switch (mutation[0] % 4) {
            case 0:
                file[offset] = static_cast<char>(file[offset] ^ (1 << (value % 8)));
                break;
            case 1:
                file[offset] = static_cast<char>(value);
                break;
            case 2:
                file.resize(offset);
                break;
            default: {  // a stretch of `value` bytes from `offset` copied over the place value^2 on
                const std::size_t length = std::min<std::size_t>(value, file.size() - offset);
                const std::size_t to = (offset + std::size_t{value} * value) % file.size();
                const std::string stretch = file.substr(offset, length);
                file.replace(to, std::min(length, file.size() - to), stretch);
                break;
            }
        }
    }
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::string file = (flags & 1) != 0
                                 ? Structured(data + 1, size - 1, (flags & 2) != 0)
                                 : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    static constexpr std::size_t kPieces[] = {65536, 1, 13, 4096};
    const Decoded ours = Decode(file, kPieces[flags >> 2 & 3], flags >> 4 & 7);
    if (!ours.accepted || ours.tooLarge) return 0;
    const fixture::Decompression theirs = fixture::Decompress(file);
    if (!theirs.sound) Broken("accepted a stream that libbzip2 rejects");
    if (theirs.bytes != ours.bytes) Broken("bytes differ from libbzip2's");
    return 0;
}
