// bzip2 streams built bit by bit: blocks made here field by field, streams spliced from blocks
// that libbzip2 compressed, and the repetition of such blocks.
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "fixture.h"

namespace fixture {

namespace {

// Both marks are 48 bits long and may start at any bit of a byte, as blocks are not padded to byte
// boundaries.
constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;

// Bits read from a byte string, most significant first.
std::uint64_t BitsAt(const std::string& bytes, std::size_t bit, int count) {
    // `count` may be up to 64, and the bits must lie within `bytes`, which is not checked here.
    // Bit 1 of the byte 0x42 is found by shifting right by 6, which gives 1.
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
        const auto byte = static_cast<unsigned char>(bytes[bit / 8]);
        value = value << 1 | ((byte >> (7 - bit % 8)) & 1u);
    }
    return value;
}

// `bytes` holds just enough bytes for `bits` bits, and the unused low bits of the last byte are
// zero. A stream written here therefore has its zero padding at every moment, with no closing
// step.
struct BitWriter {
    std::string bytes;
    std::size_t bits = 0;

    // Writes the low `count` bits of `value`, highest first: Put(2, 2) on an empty writer gives
    // the byte 0x80.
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
    // Copies the bits from `first` up to but not including `last`, whatever the alignment on
    // either side. They go in portions of at most 32: 70 bits are copied as 32, 32 and 6.
    void PutRange(const std::string& from, std::size_t first, std::size_t last) {
        for (std::size_t bit = first; bit < last;) {
            const int count = last - bit >= 32 ? 32 : static_cast<int>(last - bit);
            Put(BitsAt(from, bit, count), count);
            bit += static_cast<std::size_t>(count);
        }
    }
};

// A rotation left by one bit, then an exclusive or, so the order of the blocks matters. Starting
// from 0, the first block's result is its own CRC, which SingleBlock relies on.
std::uint32_t Combine(std::uint32_t combined, std::uint32_t blockCrc) {
    return ((combined << 1) | (combined >> 31)) ^ blockCrc;
}

// One compressed block: its bits within `stream`, and its check value.
struct Block {
    // The complete stream is kept, and `first` and `last` are bit offsets into it, `last` being
    // one past the block's final bit.
    std::string stream;
    std::size_t first = 0;
    std::size_t last = 0;
    std::uint32_t crc = 0;
};

// Compresses `data` and finds the bounds of its block. Empty data has no block and throws at the
// first magic test, and data that libbzip2 splits into several blocks throws at the end.
Block SingleBlock(const std::string& data, int level) {
    Block block;
    block.stream = Compress(data, level);
    // Behind the 32 bits of the stream header.
    block.first = 32;
    if (BitsAt(block.stream, block.first, 48) != kBlockMagic) throw std::runtime_error("block");
    block.crc = static_cast<std::uint32_t>(BitsAt(block.stream, block.first + 48, 32));
    // The stream ends with the end mark, the combined check value (that of the only block) and
    // up to 7 bits of padding.
    const std::size_t total = block.stream.size() * 8;
    // The padding's length is not stored, so each possible one is tried, with the 80 bits of end
    // mark and check value in front of it. Requiring the check value to be the first block's own
    // also turns away streams of several blocks, whose combined value differs.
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

// The BWT of `s` by sorting its rotations plainly: the last column, and the row of `s` itself.
std::string Bwt(const std::string& s, std::uint32_t& origPtr) {
    // For "banana" the sorted rotations start at 5, 3, 1, 0, 4, 2, which gives the last column
    // "nnbaaa" and row 3. A comparison may read all n bytes, so long repetitive input is slow.
    const std::size_t n = s.size();
    std::vector<std::uint32_t> rotations(n);
    for (std::uint32_t i = 0; i < n; ++i) rotations[i] = i;
    std::stable_sort(rotations.begin(), rotations.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t k = 0; k < n; ++k) {
            // Compared as unsigned, so that bytes from 0x80 up sort behind the others, as bzip2
            // orders them.
            const auto x = static_cast<unsigned char>(s[(a + k) % n]);
            const auto y = static_cast<unsigned char>(s[(b + k) % n]);
            if (x != y) return x < y;
        }
        // Equal rotations, as in "abab", keep the order of their starts because the sort is
        // stable.
        return false;
    });
    std::string last;
    for (std::size_t i = 0; i < n; ++i) {
        if (rotations[i] == 0) origPtr = static_cast<std::uint32_t>(i);
        // The byte before the rotation's start, wrapping round; adding n first keeps the unsigned
        // subtraction from going below zero.
        last += s[(rotations[i] + n - 1) % n];
    }
    return last;
}

// The symbols of the last column `last` through the move-to-front list of the values `used` and
// the runs of zeros (RUNA 0, RUNB 1, MTF position p as p + 1), ending with the end-of-block symbol.
std::vector<int> Symbols(const std::string& last, const bool* used) {
    // The list starts in ascending byte order, the order in which a decoder rebuilds it from the
    // symbol map.
    std::vector<int> list;
    for (int c = 0; c < 256; ++c) {
        if (used[c]) list.push_back(c);
    }
    std::vector<int> symbols;
    std::size_t run = 0;
    // Writes a run's length with digits worth 1 (RUNA) and 2 (RUNB) times rising powers of two,
    // lowest first. A run of 5 gives RUNA, then RUNB: 1 + 2 x 2.
    auto flush = [&] {
        for (; run > 0; run = (run - 1) / 2) {
            symbols.push_back(run % 2 == 1 ? 0 : 1);
            if (run % 2 == 0) --run;
        }
    };
    for (const char c : last) {
        const auto at =
            std::find(list.begin(), list.end(), static_cast<unsigned char>(c)) - list.begin();
        if (at == 0) {
            ++run;
            continue;
        }
        // The pending run must be written before the symbol that ends it.
        flush();
        symbols.push_back(static_cast<int>(at) + 1);
        list.erase(list.begin() + at);
        list.insert(list.begin(), static_cast<unsigned char>(c));
    }
    flush();
    // The end-of-block symbol is the highest, so HandMadeStream derives the alphabet's size from
    // it. "nnbaaa" gives 3, 0, 3, 3, 1, 4: three values in use and an alphabet of 5.
    symbols.push_back(static_cast<int>(list.size()) + 1);
    return symbols;
}

// A complete code for `alphabet` symbols: lengths k and k + 1.
std::vector<std::uint8_t> CompleteCode(int alphabet) {
    // k becomes the whole part of the alphabet's base-2 logarithm. For 5 symbols k is 2: three get
    // length 2 and two get length 3, and 3/4 + 2/8 fills the code space exactly.
    int k = 0;
    while (2 << k <= alphabet) ++k;
    std::vector<std::uint8_t> lengths;
    for (int i = 0; i < alphabet; ++i)
        lengths.push_back(
            static_cast<std::uint8_t>(i < alphabet - 2 * (alphabet - (1 << k)) ? k : k + 1));
    return lengths;
}

// The first length takes 5 bits; from there each symbol is reached by steps of "10" (one longer)
// or "11" (one shorter), closed by a "0". Lengths 2, 2, 3 become 00010, 0, 0, 100.
void PutLengths(BitWriter& bits, const std::vector<std::uint8_t>& lengths) {
    int current = lengths[0];
    bits.Put(static_cast<std::uint64_t>(current), 5);
    for (const std::uint8_t length : lengths) {
        for (; current < length; ++current) bits.Put(2, 2);
        for (; current > length; --current) bits.Put(3, 2);
        bits.Put(0, 1);
    }
}

// The selectors' bits, as '0' and '1' (each selector j as j 1 bits and a 0, MTF-coded; all of
// them name tables alike here): `needed` selectors of table 0, or, with a magic to spell, zeros up
// to a bit whose offset in the file is `shift` modulo 8 (the bits start at file bit `at`), the
// magic's 48 bits (`magicAt` in them), a 0 behind them, and zeros for the selectors still needed.
struct Selectors {
    std::string bits;
    std::size_t magicAt = 0;
};

Selectors SelectorBits(std::uint32_t needed, std::uint64_t magic, unsigned shift, std::size_t at) {
    Selectors selectors;
    std::string& bits = selectors.bits;
    // At most seven zeros bring the magic to the wanted bit offset, each of them a selector in its
    // own right.
    if (magic != 0) {
        while ((at + bits.size()) % 8 != shift % 8) bits += '0';
        selectors.magicAt = bits.size();
        for (int i = 47; i >= 0; --i) bits += (magic >> i & 1) != 0 ? '1' : '0';
        // Closes the selector that a magic ending in a 1 bit leaves open; behind a magic ending in
        // 0 it is one more selector.
        bits += '0';
    }
    // Each selector ends in its single 0, so counting zeros counts selectors. The magic may
    // already give more than `needed`, and then nothing is added.
    const auto count = static_cast<std::uint32_t>(std::count(bits.begin(), bits.end(), '0'));
    if (count < needed) bits += std::string(needed - count, '0');
    return selectors;
}

}  // namespace

// Each piece is compressed once and its block's bits are copied `count` times, so a stream with
// very long content is built without compressing that content. A piece must fit one block at level
// 9.
std::string RepeatedBlocks(const std::vector<std::pair<std::string, std::size_t>>& pieces) {
    BitWriter out;
    out.Put(0x425A6839, 32);  // "BZh9"
    std::uint32_t combined = 0;
    for (const auto& [data, count] : pieces) {
        const Block block = SingleBlock(data, 9);
        for (std::size_t i = 0; i < count; ++i) {
            out.PutRange(block.stream, block.first, block.last);
            // Folded in once per copy, because the rotation makes the combined value depend on how
            // many blocks follow.
            combined = Combine(combined, block.crc);
        }
    }
    out.Put(kEndMagic, 48);
    out.Put(combined, 32);
    return out.bytes;
}

// Bytes enter at the top of the register and bits leave it from the top, unlike the reflected
// CRC-32 of zlib, so the two are not interchangeable. No bytes give 0.
std::uint32_t Bzip2Crc(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= std::uint32_t{static_cast<unsigned char>(byte)} << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

// Undoes bzip2's first run-length coding: after four equal bytes, the next one counts further
// copies. "aaaa", a byte 2 and "b" give six a's and a b.
std::string FinalStage(std::string_view bytes) {
    std::string out;
    int run = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (run == 4) {
            out.append(static_cast<unsigned char>(bytes[i]), out.back());
            // Counting starts afresh behind a count byte, even if the same value follows.
            run = 0;
            continue;
        }
        run = !out.empty() && run > 0 && out.back() == bytes[i] ? run + 1 : 1;
        out += bytes[i];
    }
    return out;
}

// The inverse of FinalStage. A run is cut at 259 bytes, since its count must fit one byte: 300
// equal bytes become four and the count 255, then four and the count 37. A run of exactly four
// still gets a count, 0.
std::string FirstStage(std::string_view data) {
    std::string out;
    for (std::size_t i = 0; i < data.size();) {
        std::size_t run = 1;
        while (i + run < data.size() && data[i + run] == data[i] && run < 4 + 255) ++run;
        out.append(run < 4 ? run : 4, data[i]);
        if (run >= 4) out += static_cast<char>(run - 4);
        i += run;
    }
    return out;
}

// Adds a Huffman table in which each symbol has the length `length`, behind the first block's
// tables. To find the place, the block's header is walked field by field. A stream without a
// block, or with six tables already, comes back unchanged.
std::string WithUnusedTable(const std::string& stream, int length) {
    if (stream.size() < 14 || BitsAt(stream, 32, 48) != kBlockMagic) return stream;
    // Skips the stream header, magic, CRC, randomised bit and origPtr, 137 bits in all.
    std::size_t bit = 32 + 48 + 32 + 1 + 24;  // the symbol map
    const std::uint64_t ranges = BitsAt(stream, bit, 16);
    bit += 16;
    // The alphabet has two symbols more than there are byte values in use: both run symbols and
    // the end of block are added, while the front of the list needs no symbol.
    int alphabet = 2;
    for (int r = 0; r < 16; ++r) {
        // A range of 16 values with none in use has no map of its own.
        if ((ranges >> (15 - r) & 1) == 0) continue;
        alphabet += __builtin_popcountll(BitsAt(stream, bit, 16));
        bit += 16;
    }
    const std::size_t groupsBit = bit;
    const auto groups = static_cast<int>(BitsAt(stream, bit, 3));
    if (groups >= 6) return stream;
    bit += 3;
    const std::uint64_t selectors = BitsAt(stream, bit, 15);
    bit += 15;
    for (std::uint64_t i = 0; i < selectors; ++i) {
        // Skips a selector's 1 bits and the 0 that ends it.
        while (BitsAt(stream, bit++, 1) == 1) {
        }
    }
    for (int t = 0; t < groups; ++t) {
        // The starting length, then for each symbol two-bit steps that begin with 1, up to its
        // closing 0.
        bit += 5;
        for (int symbol = 0; symbol < alphabet; ++symbol) {
            while (BitsAt(stream, bit, 1) == 1) bit += 2;
            ++bit;
        }
    }
    std::size_t end = 0;  // behind the combined CRC, before the padding
    for (std::size_t padding = 0; padding < 8 && end == 0; ++padding) {
        const std::size_t at = stream.size() * 8 - padding - 80;
        if (BitsAt(stream, at, 48) == kEndMagic) end = at + 80;
    }
    if (end == 0) throw std::runtime_error("not one bzip2 stream");
    BitWriter out;
    out.PutRange(stream, 0, groupsBit);
    // The selectors stay as they are. They are positions in a list of tables, and the new table
    // stands last in it, behind each position they can name.
    out.Put(static_cast<std::uint64_t>(groups + 1), 3);
    out.PutRange(stream, groupsBit + 3, bit);
    // The starting length serves all symbols, so each needs just its closing 0. It must fit 5
    // bits.
    out.Put(static_cast<std::uint64_t>(length), 5);
    for (int symbol = 0; symbol < alphabet; ++symbol) out.Put(0, 1);
    // The CRCs cover decompressed bytes, which the added table does not change, so they are copied
    // too.
    out.PutRange(stream, bit, end);
    return out.bytes;
}

// Carries each block through the BWT, the symbols and the Huffman code, and notes the bit offsets
// of real and false marks on the way. A block's `bytes` are taken as already run-length coded, so
// the content is what FinalStage makes of them.
BlockLayout HandMadeStream(const std::vector<HandMadeBlock>& blocks) {
    BlockLayout layout;
    BitWriter bits;
    bits.Put(0x425A6839, 32);  // BZh9
    std::uint32_t combined = 0;
    for (const HandMadeBlock& block : blocks) {
        const std::string& s = block.bytes;
        // 900000 bytes is the largest block at level 9, which the header declares.
        if (s.empty() || s.size() > 900000) throw std::runtime_error("a hand-made block's size");
        std::uint32_t origPtr = 0;
        const std::string last = Bwt(s, origPtr);
        bool used[256] = {};
        for (const char c : s) used[static_cast<unsigned char>(c)] = true;
        const std::vector<int> symbols = Symbols(last, used);
        const int alphabet = symbols.back() + 1;
        const std::vector<std::uint8_t> lengths =
            block.lengths.empty() ? CompleteCode(alphabet) : block.lengths;
        if (lengths.size() != static_cast<std::size_t>(alphabet) ||
            (!block.unusedLengths.empty() && block.unusedLengths.size() != lengths.size())) {
            throw std::runtime_error("hand-made code lengths for another alphabet");
        }
        // Canonical codes: shorter ones first, and symbol order within a length. Lengths 1, 2, 2
        // give 0, 10, 11. A decoder derives the same codes from the lengths alone.
        std::vector<std::uint32_t> codes(static_cast<std::size_t>(alphabet));
        std::uint32_t code = 0;
        for (int length = 1; length <= 20; ++length, code <<= 1) {
            for (std::size_t i = 0; i < codes.size(); ++i) {
                if (lengths[i] == length) codes[i] = code++;
            }
        }

        layout.blockBits.push_back(bits.bits);
        bits.Put(kBlockMagic, 48);
        // The check value covers the expanded output, not the run-length coded bytes that are
        // sorted.
        const std::string output = FinalStage(s);
        layout.content += output;
        const std::uint32_t crc = Bzip2Crc(output);
        combined = Combine(combined, crc);
        bits.Put(crc, 32);
        bits.Put(block.randomised ? 1 : 0, 1);
        bits.Put(origPtr, 24);
        // A two-level map, highest bit first: the value 0x61 sets 0x0200 here for range 6, and
        // 0x4000 in that range's own 16 bits.
        std::uint32_t ranges = 0;
        for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 16; ++c) ranges |= used[r * 16 + c] ? 0x8000u >> r : 0;
        }
        bits.Put(ranges, 16);
        for (int r = 0; r < 16; ++r) {
            if ((ranges & 0x8000u >> r) == 0) continue;
            std::uint32_t values = 0;
            for (int c = 0; c < 16; ++c) values |= used[r * 16 + c] ? 0x8000u >> c : 0;
            bits.Put(values, 16);
        }
        // Spelling a magic takes selectors of up to 3: four tables at least.
        const int tables = block.magicInSelectors != 0 ? std::max(block.tables, 4) : block.tables;
        // The unused table goes last, so no selector written here reaches it.
        const int allTables = tables + (block.unusedLengths.empty() ? 0 : 1);
        bits.Put(static_cast<std::uint64_t>(allTables), 3);
        // One selector serves 50 symbols, rounded up: 101 symbols need 3.
        const auto needed = static_cast<std::uint32_t>((symbols.size() + 49) / 50);
        // The 15 bits of the selector count are still to be written, so the selectors start that
        // much further on. Without this the magic would miss its wanted offset.
        const Selectors selectors =
            SelectorBits(needed, block.magicInSelectors, block.magicShift, bits.bits + 15);
        const auto count = static_cast<std::uint32_t>(
            std::count(selectors.bits.begin(), selectors.bits.end(), '0') + block.extraSelectors);
        bits.Put(count, 15);
        // Noted once the count is written, when bits.bits is the offset of the first selector.
        if (block.magicInSelectors != 0) layout.falseBits.push_back(bits.bits + selectors.magicAt);
        for (const char bit : selectors.bits) bits.Put(bit == '1' ? 1 : 0, 1);
        for (std::uint32_t i = 0; i < block.extraSelectors; ++i) bits.Put(0, 1);
        for (int t = 0; t < tables; ++t) PutLengths(bits, lengths);
        if (!block.unusedLengths.empty()) PutLengths(bits, block.unusedLengths);
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const auto symbol = static_cast<std::size_t>(symbols[i]);
            // These twenty 1 bits stand before the end-of-block code and belong to no entry of
            // `symbols`.
            if (block.strayBits && i + 1 == symbols.size()) bits.Put(0xFFFFF, 20);
            bits.Put(codes[symbol], lengths[symbol]);
        }
    }
    layout.endBits.push_back(bits.bits);
    bits.Put(kEndMagic, 48);
    bits.Put(combined, 32);
    layout.file = bits.bytes;
    return layout;
}

// The middle of three blocks carries the false magic, so that real blocks lie on both sides of it.
// Their random parts are 3000, 4000 and 5000 bytes long, from seeds 40 to 42.
BlockLayout StreamWithFalseMagic(std::uint64_t magic, unsigned shift) {
    std::vector<HandMadeBlock> blocks(3);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i].bytes = Pseudorandom(3000 + 1000 * i, static_cast<std::uint32_t>(i) + 40) +
                          "a block made by hand";
    }
    blocks[1].magicInSelectors = magic;
    blocks[1].magicShift = shift;
    return HandMadeStream(blocks);
}

// Each inner list becomes one stream, and each of its pieces one block, which must fit the block
// size of `level`. The level is a single digit from 1 to 9.
BlockLayout SplicedStreams(const std::vector<std::vector<std::string>>& streams, int level) {
    BlockLayout layout;
    for (const std::vector<std::string>& pieces : streams) {
        BitWriter out;
        out.Put(0x425A6830u + static_cast<unsigned>(level), 32);  // "BZh" and the level
        std::uint32_t combined = 0;
        // Offsets in the layout count from the start of the file, while the writer's count from
        // the start of its stream.
        const std::size_t base = layout.file.size() * 8;
        for (const std::string& piece : pieces) {
            const Block block = SingleBlock(piece, level);
            layout.blockBits.push_back(base + out.bits);
            out.PutRange(block.stream, block.first, block.last);
            combined = Combine(combined, block.crc);
            layout.content += piece;
        }
        layout.endBits.push_back(base + out.bits);
        out.Put(kEndMagic, 48);
        out.Put(combined, 32);
        layout.file += out.bytes;
    }
    return layout;
}

// The base is taken before the file is appended: behind a file of 100 bytes, a block at bit 32
// moves to bit 832.
BlockLayout Concatenate(const std::vector<BlockLayout>& layouts) {
    BlockLayout all;
    for (const BlockLayout& layout : layouts) {
        const std::uint64_t base = all.file.size() * 8;
        for (const std::uint64_t bit : layout.blockBits) all.blockBits.push_back(base + bit);
        for (const std::uint64_t bit : layout.endBits) all.endBits.push_back(base + bit);
        for (const std::uint64_t bit : layout.falseBits) all.falseBits.push_back(base + bit);
        all.file += layout.file;
        all.content += layout.content;
    }
    return all;
}

// Insertion is confined to the last stream, because a shift in an earlier one would move the
// streams behind it off their byte boundaries. For an end mark at bit 1001, the next stream starts
// at 1081 rounded up to 1088.
std::string WithBitsInserted(const BlockLayout& layout, std::uint64_t at, std::uint64_t bits,
                             int count) {
    if (layout.endBits.empty() || count < 0 || count > 64) throw std::runtime_error("bits");
    // The last stream starts at the byte behind the one before it (its CRC, then padding).
    const std::uint64_t lastStream =
        layout.endBits.size() > 1 ? (layout.endBits[layout.endBits.size() - 2] + 80 + 7) / 8 * 8
                                  : 0;
    const std::uint64_t end = layout.endBits.back() + 80;  // the end of its combined CRC
    // `at` may equal `end`, which puts the bits directly behind the combined CRC.
    if (at < lastStream || at > end || end > layout.file.size() * 8) {
        throw std::runtime_error("bits put in outside the last stream");
    }
    BitWriter out;
    out.PutRange(layout.file, 0, static_cast<std::size_t>(at));
    out.Put(bits, count);
    // The copy stops at the CRC's end: the old padding is dropped, and the writer pads the new
    // last byte with zeros.
    out.PutRange(layout.file, static_cast<std::size_t>(at), static_cast<std::size_t>(end));
    return out.bytes;
}

}  // namespace fixture
