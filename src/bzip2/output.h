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
    std::size_t left = 0;     // walked bytes not yet gone through
    unsigned last = 256;      // the last byte value handed out (256: none yet)
    unsigned run = 0;         // how many equal bytes in a row ended with it (0 after a count)
    std::size_t pending = 0;  // copies of `last` still to hand out
    std::uint32_t crc = kCrcInitial;
};

// The start of the output of the block just walked into `memory`.
inline Output StartOutput(const BwtMemory& memory) {
    Output output;
    output.left = memory.size;
    return output;
}

// Hands out up to `room` further bytes of the block walked into `memory` to `out`, carrying on
// `output`: the chunks in order, from the first again after the last, until the block's bytes are
// gone through. Returns their number: less than `room` only when the block's bytes are all out.
std::size_t TakeOutput(Output& output, const BwtMemory& memory, std::uint8_t* out,
                       std::size_t room);

// The number of bytes that TakeOutput hands out for the block walked into `memory`, in all,
// counted without handing them out.
std::uint64_t OutputSize(const BwtMemory& memory);

// Whether every byte of the block is out.
inline bool OutputDone(const Output& output) { return output.pending == 0 && output.left == 0; }

}  // namespace bzip2
