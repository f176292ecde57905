#include "bzip2/huffman.h"

namespace bzip2 {

void BuildTable(HuffmanTable& table, const std::uint8_t* lengths, int alphabet) {
    for (auto& entry : table.fast) entry = 0;
    unsigned countOf[kMaxCodeLength + 1] = {};
    std::uint32_t kraft = 0;  // sum of 2^(20 - length): a complete code fills 2^20 exactly
    for (int s = 0; s < alphabet; ++s) {
        ++countOf[lengths[s]];
        kraft += 1u << (kMaxCodeLength - lengths[s]);
    }
    if (kraft > 1u << kMaxCodeLength) {  // oversubscribed: no pattern decodes
        for (auto& limit : table.limit) limit = 0;
        table.limit[kMaxCodeLength + 1] = 0xFFFFFFFFu;
        return;
    }

    // Symbols by code: by length, then by symbol value. First code value of each length.
    unsigned start[kMaxCodeLength + 2] = {};
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
        start[length + 1] = start[length] + countOf[length];
    }
    unsigned place[kMaxCodeLength + 1];
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) place[length] = start[length];
    for (int s = 0; s < alphabet; ++s)
        table.symbols[place[lengths[s]]++] = static_cast<std::uint16_t>(s);

    // Canonical codes fill the code space from 0 up, shorter codes first: left-aligned, the codes
    // of each length end at its limit, and the patterns from `kraft` on begin no code.
    std::uint32_t code = 0;
    table.limit[0] = 0;
    table.offset[0] = 0;
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
        table.offset[length] =
            static_cast<std::int32_t>(start[length]) - static_cast<std::int32_t>(code);
        code += countOf[length];
        table.limit[length] = code << (kMaxCodeLength - length);
        code <<= 1;
    }
    table.limit[kMaxCodeLength + 1] = 0xFFFFFFFFu;

    code = 0;
    for (unsigned length = 1; length <= kFastBits; ++length) {
        for (unsigned i = start[length]; i < start[length + 1]; ++i, ++code) {
            const unsigned first = code << (kFastBits - length);
            const unsigned entry = unsigned{table.symbols[i]} << 5 | length;
            for (unsigned j = 0; j < 1u << (kFastBits - length); ++j) {
                table.fast[first + j] = static_cast<std::uint16_t>(entry);
            }
        }
        code <<= 1;
    }
}

}  // namespace bzip2
