// A bzip2 decoder of our own, for the streams that real compressors write, read from a file
// descriptor or from memory, block by block, with each block's bytes handed out in pieces of any
// size.
//
// Contract. It decodes every stream that real compressors write (libbzip2's, so bzip2 and Python's
// bz2, lbzip2 and pbzip2, at every block size and thread count), byte for byte as libbzip2 does:
// also a table that no selector uses, whatever its code lengths (lbzip2 writes one of all 20-bit
// codes for a block of one symbol), a table that is used with an incomplete code (as long as only
// its codes are met), and a block whose BWT vector is not one cycle (one that repeats exactly:
// origPtr's cycle repeated up to the block's length, as libbzip2 walks it). Whatever it does not
// decode as a normal stream ends in a refusal (kRefused), and every later call refuses too: a
// stream that does not start with "BZh1".."BZh9", a block or end marker magic that is neither, a
// randomised block, any field out of range (origPtr, the symbol map, 2..6 tables, selectors, code
// lengths 1..20 at every step), bits that begin no code of the table that decodes them, a used
// table whose code is oversubscribed, more bytes than the stream's block size, a block that ends
// with four equal bytes and no count, a block CRC or combined CRC that does not match,
// end-of-stream padding bits that are not zero, bytes after a stream that do not start another one,
// a cut anywhere, a read that fails, and memory it cannot get. It never crashes, never reads or
// writes out of bounds, and holds no more than one block's memory (MostMemoryBytes: some 4.7 MB for
// blocks of 900 kB). Every byte it hands out for a stream that it then accepts (kBlockEnd for each
// block, kStreamEnd for the stream) is the byte libbzip2 would hand out. It may refuse a stream
// that libbzip2 decodes (a randomised block, an oversubscribed code in use): whoever uses it redoes
// refused work with libbzip2. The bytes of a block are handed out before its CRC is checked: they
// count only once Take has returned kBlockEnd. Selectors beyond the first 18002 are read and
// ignored, as libbzip2 does.
//
// A decoder is used by one thread at a time; decoders share nothing. Typical use:
//
//   Start(decoder, source);                        // or at a Position saved earlier
//   while ((status = NextBlock(decoder)) == Status::kBlock || status == Status::kStreamEnd) {
//       if (status == Status::kBlock) {
//           do status = Take(decoder, buffer, size, taken); while (status == Status::kBlock);
//           // kBlockEnd: the block's bytes are good; SavePosition may be called now.
//       }
//   }                                              // kEndOfInput: all good; kRefused: not
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bzip2/bit_input.h"

namespace bzip2 {

enum class Status {
    kBlock,       // NextBlock: a block was decoded and its bytes wait. Take: bytes of it remain.
    kBlockEnd,    // Take: the block's last bytes are out and its CRC matched.
    kStreamEnd,   // NextBlock: the stream ended and its combined CRC matched.
    kEndOfInput,  // NextBlock: the input ends exactly here, between streams (or is empty).
    kRefused,     // see the contract above
};

// A place in the compressed input between blocks, from which a new decoder can go on.
struct Position {
    std::uint64_t byte = 0;  // input offset of the byte that holds the next bit
    unsigned bit = 0;        // bits of that byte already read (0..7, most significant first)
    int level = 0;  // the stream's block size 1..9: a block or the stream's end comes next;
                    // 0: between streams (a stream's start or the input's end comes next)
    std::uint32_t combinedCrc = 0;  // of the stream's blocks so far
};

struct DecoderState;  // decoder.cc

// A decoder: default-constructible and movable, its state opaque, on the heap from the first
// Start on (none before).
struct Decoder {
    Decoder();
    ~Decoder();
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;

    std::unique_ptr<DecoderState> state;
};

// Starts `decoder` on `source` at `from`: the input's start by default, a place that SavePosition
// gave for the same input, or the first bit of a block's magic found by its bits (with the
// stream's block size and a combinedCrc of 0: the decoder then decodes that block alone, and the
// stream's end would not match). Memory kept from earlier use is reused. Never fails
// itself: a failure shows as kRefused from the next call.
void Start(Decoder& decoder, const Source& source, const Position& from = {});

// Reads on to the next block, stream end or end of input. A block whose bytes have not all been
// taken is finished first (its bytes dropped, its CRC still checked).
Status NextBlock(Decoder& decoder);

// Copies up to `room` of the current block's bytes not yet taken to `out` and sets `taken` to their
// number. Returns kBlock (then `taken` == `room`) until the call that finds the block's bytes all
// out, which returns kBlockEnd when the block's CRC matched (then `taken` may be below `room`, and
// even 0 when the previous call took the last byte). Returns kRefused on a mismatch or when no
// block is out. A block's bytes are never held whole: however far the final run-length stage
// expands them (up to some 52 times), they come out as the pieces are asked for.
Status Take(Decoder& decoder, std::uint8_t* out, std::size_t room, std::size_t& taken);

// Drops the next `count` bytes of the current block, as Take would hand them out (a block decoded
// once more, say, whose first bytes were already used). Returns kBlock when bytes of the block
// remain, kBlockEnd when it ended with them and its CRC matched; kRefused when it has fewer.
Status Drop(Decoder& decoder, std::size_t count);

// The CRC stored in the block that NextBlock decoded last (valid from its kBlock on, until the
// next NextBlock): the block's CRC once Take has given kBlockEnd. 0 before any block.
std::uint32_t BlockCrc(const Decoder& decoder);

// The bit offset in the input right behind the block that NextBlock decoded last (from its kBlock
// on, until the next NextBlock): where the next block or the stream's end starts, as SavePosition
// gives it once the block's bytes are taken. 0 when no block is out.
std::uint64_t BlockEndBit(const Decoder& decoder);

// The block size (1..9) of the stream of the block that NextBlock decoded last (from its kBlock on,
// until the next NextBlock). 0 when no block is out.
int BlockLevel(const Decoder& decoder);

// The number of bytes that Take hands out for the block that NextBlock decoded last, in all,
// counted from its decoded bytes without handing them out (from its kBlock on, until the next
// NextBlock); they still count only once Take has returned kBlockEnd. 0 when no block is out.
std::uint64_t BlockSize(const Decoder& decoder);

// The place after the last whole block or stream, when the decoder stands between two (at the
// start, after kBlockEnd, kStreamEnd or kEndOfInput). False while a block's bytes are out or after
// a refusal.
bool SavePosition(const Decoder& decoder, Position& position);

// The bytes of memory that the decoder holds.
std::size_t MemoryBytes(const Decoder& decoder);

// The most bytes of memory that a decoder holds for blocks of up to `level` x 100 000 bytes
// (level 1..9): what MemoryBytes gives once it has decoded streams of block sizes up to `level`.
std::size_t MostMemoryBytes(int level);

}  // namespace bzip2
