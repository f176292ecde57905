// bzip2 streams built by repeating the compressed blocks of small pieces.
#include <cstdint>
#include <stdexcept>

#include "fixture.h"

namespace fixture {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;

// Bits read from a byte string, most significant first.
std::uint64_t BitsAt(const std::string& bytes, std::size_t bit, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
        const auto byte = static_cast<unsigned char>(bytes[bit / 8]);
        value = value << 1 | ((byte >> (7 - bit % 8)) & 1u);
    }
    return value;
}

struct BitWriter {
    std::string bytes;
    std::size_t bits = 0;

    void Put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (bits % 8 == 0) bytes.push_back('\0');
            if ((value >> i) & 1u) {
                bytes.back() = static_cast<char>(static_cast<unsigned char>(bytes.back()) |
                                                 (1u << (7 - bits % 8)));
            }
            ++bits;
        }
    }
    void PutRange(const std::string& from, std::size_t first, std::size_t last) {
        for (std::size_t bit = first; bit < last;) {
            const int count = last - bit >= 32 ? 32 : static_cast<int>(last - bit);
            Put(BitsAt(from, bit, count), count);
            bit += static_cast<std::size_t>(count);
        }
    }
};

// One compressed block: its bits within `stream`, and its check value.
struct Block {
    std::string stream;
    std::size_t first = 0;
    std::size_t last = 0;
    std::uint32_t crc = 0;
};

Block SingleBlock(const std::string& data) {
    Block block;
    block.stream = Compress(data, 9);
    block.first = 32;
    if (BitsAt(block.stream, block.first, 48) != kBlockMagic) throw std::runtime_error("block");
    block.crc = static_cast<std::uint32_t>(BitsAt(block.stream, block.first + 48, 32));
    // The stream ends with the end mark, the combined check value (that of the only block) and
    // up to 7 bits of padding.
    const std::size_t total = block.stream.size() * 8;
    for (std::size_t padding = 0; padding < 8; ++padding) {
        const std::size_t end = total - padding - 80;
        if (BitsAt(block.stream, end, 48) == kEndMagic &&
            BitsAt(block.stream, end + 48, 32) == block.crc) {
            block.last = end;
            return block;
        }
    }
    throw std::runtime_error("a piece that does not fit one bzip2 block");
}

}  // namespace

std::string RepeatedBlocks(const std::vector<std::pair<std::string, std::size_t>>& pieces) {
    BitWriter out;
    out.Put(0x425A6839, 32);  // "BZh9"
    std::uint32_t combined = 0;
    for (const auto& [data, count] : pieces) {
        const Block block = SingleBlock(data);
        for (std::size_t i = 0; i < count; ++i) {
            out.PutRange(block.stream, block.first, block.last);
            combined = ((combined << 1) | (combined >> 31)) ^ block.crc;
        }
    }
    out.Put(kEndMagic, 48);
    out.Put(combined, 32);
    return out.bytes;
}

}  // namespace fixture
