#include "bzip2/output.h"

#include <algorithm>
#include <cstring>

namespace bzip2 {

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
            const unsigned byte = source[i++];
            if (run == 4) {
                output.pending = byte;
                run = 0;
                break;
            }
            *target++ = static_cast<std::uint8_t>(byte);
            run = byte == last ? run + 1 : 1;
            last = byte;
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
            if (run == 4) {
                size += byte;
                run = 0;
                continue;
            }
            ++size;
            run = byte == last ? run + 1 : 1;
            last = byte;
        }
        left -= fill;
    }
    return size;
}

}  // namespace bzip2
