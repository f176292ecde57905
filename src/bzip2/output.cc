#include "bzip2/output.h"

#include <algorithm>
#include <cstring>

#include "bzip2/bit_input.h"

namespace bzip2 {

namespace {

// The final run-length rule, for the next walked byte, with `last` and `run` carried over the
// bytes before it: after four equal bytes in a row the next byte is a count of further copies of
// them (true: `byte` is that count, and the row starts again); any other byte is a byte of the
// output itself (false). Both the taking and the counting of a block's bytes go through it.
inline bool IsCount(unsigned& last, unsigned& run, unsigned byte) {
    if (run == 4) {
        run = 0;
        return true;
    }
    run = byte == last ? run + 1 : 1;
    last = byte;
    return false;
}

// Whether none of the 8 bytes of `word` (big-endian, its first byte the most significant) equals
// the byte before it, `last` before the first: then none of them is a count, nor makes a row of
// four, whatever came before (unless a count is due), and they go out as they are.
inline bool NoneRepeats(std::uint64_t word, unsigned last) {
    const std::uint64_t pairs = word ^ (word >> 8 | std::uint64_t{last} << 56);
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    return ((pairs - kOnes) & ~pairs & kOnes << 7) == 0;
}

}  // namespace

std::size_t TakeOutput(Output& output, const BwtMemory& memory, std::uint8_t* out,
                       std::size_t room) {
    std::size_t produced = 0;
    unsigned last = output.last;
    unsigned run = output.run;
    while (produced < room) {
        if (output.pending > 0) {
            const std::size_t copies = std::min(output.pending, room - produced);
            std::memset(out + produced, static_cast<int>(last), copies);
            produced += copies;
            output.pending -= copies;
            continue;
        }
        if (output.left == 0) break;
        if (output.piece == memory.chunks) output.piece = 0;  // origPtr's cycle once more
        const std::uint32_t chunk = memory.order[output.piece];
        const std::uint8_t* source = ChunkData(memory, chunk);
        const std::size_t fill = memory.chunkFill[chunk];
        const std::size_t from = output.offset;
        std::size_t i = from;
        const std::size_t stop = std::min({fill, i + (room - produced), i + output.left});
        std::uint8_t* target = out + produced;
        while (i < stop) {
            // Eight bytes at once where none of them can be a count or make one; else up to
            // eight one by one.
            if (run < 4 && stop - i >= 8) {
                const std::uint64_t word = LoadBigEndian64(source + i);
                if (NoneRepeats(word, last)) {
                    std::memcpy(target, source + i, 8);
                    target += 8;
                    i += 8;
                    run = 1;
                    last = static_cast<unsigned>(word & 0xFF);
                    continue;
                }
            }
            const std::size_t slow = std::min(stop, i + 8);
            bool counted = false;
            while (i < slow) {
                const unsigned byte = source[i++];
                if (IsCount(last, run, byte)) {
                    output.pending = byte;
                    counted = true;
                    break;
                }
                *target++ = static_cast<std::uint8_t>(byte);
            }
            if (counted) break;
        }
        produced = static_cast<std::size_t>(target - out);
        output.left -= i - from;
        if (i == fill) {
            ++output.piece;
            output.offset = 0;
        } else {
            output.offset = i;
        }
    }
    output.last = last;
    output.run = run;
    output.crc = CrcUpdate(output.crc, out, produced);
    return produced;
}

std::uint64_t OutputSize(const BwtMemory& memory) {
    std::uint64_t size = 0;
    unsigned last = 256;
    unsigned run = 0;
    std::size_t left = memory.size;
    for (std::size_t piece = 0; left > 0; ++piece) {
        if (piece == memory.chunks) piece = 0;  // origPtr's cycle once more
        const std::uint32_t chunk = memory.order[piece];
        const std::uint8_t* source = ChunkData(memory, chunk);
        const std::size_t fill = std::min<std::size_t>(memory.chunkFill[chunk], left);
        for (std::size_t i = 0; i < fill; ++i) {
            const unsigned byte = source[i];
            size += IsCount(last, run, byte) ? byte : 1;
        }
        left -= fill;
    }
    return size;
}

}  // namespace bzip2
