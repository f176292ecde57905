// The last stage of a block: its walked bytes through the final run-length decoding (after four
// equal bytes, the next byte counts further copies of it) to the caller, in pieces of any size,
// with the CRC of what was handed out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bzip2/crc.h"
#include "bzip2/inverse_bwt.h"

namespace bzip2 {

struct Output {
    std::size_t piece = 0;    // index in the BWT memory's chunk order
    std::size_t offset = 0;   // within that chunk
    unsigned last = 256;      // the last byte value handed out (256: none yet)
    unsigned run = 0;         // how many equal bytes in a row ended with it (0 after a count)
    std::size_t pending = 0;  // copies of `last` still to hand out
    std::uint32_t crc = kCrcInitial;
};

// Hands out up to `room` further bytes of the block walked into `memory` to `out`, carrying on
// `output`. Returns their number: less than `room` only when the block's bytes are all out.
std::size_t TakeOutput(Output& output, const BwtMemory& memory, std::uint8_t* out,
                       std::size_t room);

// Whether every byte of the block is out.
inline bool OutputDone(const Output& output, const BwtMemory& memory) {
    return output.pending == 0 && output.piece == memory.chunks;
}

}  // namespace bzip2
