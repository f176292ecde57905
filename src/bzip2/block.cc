#include "bzip2/block.h"

#include <algorithm>

#include "bzip2/framing.h"
#include "bzip2/move_to_front.h"

namespace bzip2 {

namespace {

// The bytes of input that a group of 50 symbols and its refills may take.
constexpr std::size_t kGroupBytes = kGroupSize * kMaxCodeLength / 8 + 16;

// Reads the symbol map: the byte values in use, ascending, into `used`. Returns their number, 0
// when none is or the input ends.
int ReadSymbolMap(BitInput& in, std::uint8_t* used) {
    std::uint32_t ranges = 0;
    if (!GetBits(in, 16, ranges)) return 0;
    int count = 0;
    for (unsigned range = 0; range < 16; ++range) {
        if ((ranges >> (15 - range) & 1) == 0) continue;
        std::uint32_t values = 0;
        if (!GetBits(in, 16, values)) return 0;
        for (unsigned i = 0; i < 16; ++i) {
            if (values >> (15 - i) & 1) used[count++] = static_cast<std::uint8_t>(range * 16 + i);
        }
    }
    return count;
}

// Reads `count` selectors (MTF-coded unary numbers below `groups`), keeping the first
// kMaxSelectors in `selectors`, decoded.
bool ReadSelectors(BitInput& in, std::uint32_t count, std::uint32_t groups,
                   std::uint8_t* selectors) {
    std::uint8_t list[kMaxGroups] = {0, 1, 2, 3, 4, 5};
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t j = 0;
        for (;;) {
            std::uint32_t bit = 0;
            if (!GetBits(in, 1, bit)) return false;
            if (bit == 0) break;
            if (++j >= groups) return false;
        }
        if (i < kMaxSelectors) {
            const std::uint8_t value = list[j];
            for (; j > 0; --j) list[j] = list[j - 1];
            list[0] = value;
            selectors[i] = value;
        }
    }
    return true;
}

// Reads the code lengths of one table: a 5-bit start, then per symbol steps of +1 or -1, each
// length kept within 1..20 at every step.
bool ReadLengths(BitInput& in, int alphabet, std::uint8_t* lengths) {
    std::uint32_t length = 0;
    if (!GetBits(in, 5, length)) return false;
    for (int s = 0; s < alphabet; ++s) {
        for (;;) {
            if (length < 1 || length > kMaxCodeLength) return false;
            std::uint32_t step = 0;
            if (!GetBits(in, 1, step)) return false;
            if (step == 0) break;
            if (!GetBits(in, 1, step)) return false;
            length = step == 0 ? length + 1 : length - 1;
        }
        lengths[s] = static_cast<std::uint8_t>(length);
    }
    return true;
}

// Decodes the symbols of a block, group by group, with the tables and selectors in `work`, into
// `bytes`, up to its end-of-block symbol. A run of RUNA/RUNB is a number in bijective base 2,
// least significant digit first: that many copies of the front of the MTF list `mtf`. Returns the
// number of bytes; 0 when there would be more than `capacity`, the selectors run out, or the input
// ends or fails first. The bit reader lives in a local during each group.
std::size_t DecodeSymbols(BitInput& in, const BlockTables& work, std::uint32_t selectorCount,
                          unsigned endOfBlock, std::uint8_t* mtf, std::uint8_t* bytes,
                          std::size_t capacity) {
    std::size_t n = 0;
    std::size_t run = 0;
    std::size_t weight = 1;
    for (std::uint32_t group = 0; group < selectorCount; ++group) {
        if (!Ensure(in, kGroupBytes)) return 0;
        const HuffmanTable& table = work.tables[work.selectors[group]];
        BitReader reader = in.reader;
        unsigned symbol = 0;
        int i = 0;
        for (; i < kGroupSize; ++i) {
            Refill(reader);
            symbol = DecodeSymbol(table, reader);
            if (symbol < 2) {
                run += weight << symbol;
                weight <<= 1;
                if (run > capacity) return 0;
                continue;
            }
            if (run > 0) {
                if (run > capacity - n) return 0;
                FillRun(bytes + n, mtf[0], run);
                n += run;
                run = 0;
                weight = 1;
            }
            if (symbol >= endOfBlock) break;
            if (n == capacity) return 0;
            bytes[n++] = MoveToFront(mtf, symbol - 1);
        }
        in.reader = reader;
        if (Overrun(in)) return 0;
        if (i < kGroupSize) return symbol == endOfBlock ? n : 0;
    }
    return 0;
}

}  // namespace

bool ReadBlock(BitInput& in, BlockTables& work, std::uint8_t* bytes, std::size_t capacity,
               Block& block) {
    std::uint32_t randomised = 0;
    if (!GetBits(in, kCrcBits, block.storedCrc) || !GetBits(in, 1, randomised) || randomised != 0 ||
        !GetBits(in, 24, block.origPtr)) {
        return false;
    }
    std::uint8_t mtf[256 + 16] = {};  // 16 bytes of room for the shifts
    const int inUse = ReadSymbolMap(in, mtf);
    if (inUse == 0) return false;
    const int alphabet = inUse + 2;

    std::uint32_t groups = 0;
    std::uint32_t selectorCount = 0;
    if (!GetBits(in, 3, groups) || groups < 2 || groups > kMaxGroups ||
        !GetBits(in, 15, selectorCount) || selectorCount == 0 ||
        !ReadSelectors(in, selectorCount, groups, work.selectors)) {
        return false;
    }
    for (std::uint32_t t = 0; t < groups; ++t) {
        std::uint8_t lengths[kMaxAlphabet];
        if (!ReadLengths(in, alphabet, lengths)) return false;
        BuildTable(work.tables[t], lengths, alphabet);
    }
    block.size = DecodeSymbols(in, work, std::min<std::uint32_t>(selectorCount, kMaxSelectors),
                               static_cast<unsigned>(inUse) + 1, mtf, bytes, capacity);
    if (block.size == 0 || block.origPtr >= block.size) return false;
    CountBytes(bytes, block);
    return true;
}

// The parts counted side by side, so that repeated values do not wait on each other.
void CountBytes(const std::uint8_t* bytes, Block& block) {
    std::size_t begin[kCountParts + 1];
    for (int part = 0; part <= kCountParts; ++part) begin[part] = PartBegin(block.size, part);
    for (auto& part : block.counts)
        for (auto& count : part) count = 0;
    const std::size_t shortest = begin[1] - begin[0];  // parts grow from the first on
    for (std::size_t k = 0; k < shortest; ++k) {
        for (int part = 0; part < kCountParts; ++part) ++block.counts[part][bytes[begin[part] + k]];
    }
    for (int part = 0; part < kCountParts; ++part) {
        for (std::size_t i = begin[part] + shortest; i < begin[part + 1]; ++i)
            ++block.counts[part][bytes[i]];
    }
}

}  // namespace bzip2
