// A segment file's first stream read with our own bzip2 decoder, for the fast path's headers.
//
// Only a regular file is read (bzip2/decoder.h), with positional reads, so that the file's own
// offset is never used, and only its first stream. It speaks as every SegmentReader does
// (reading.h), with these differences from libbzip2's reader: the end of a stream always comes
// with the read that delivers its last byte, and every read of bytes after it ends kStreamEnd too
// (the reader does not go on into a further stream); whatever the decoder refuses (see its
// contract) is a failure, and so is everything after it.
//
// The decoder is lent to the reader by the thread that reads, and can be taken back between two
// blocks (TakeRestOfBlock): the reader then keeps only its file and the place where decoding goes
// on (`resume`, with `dropAtResume`), for the fast path's blocks to start from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bzip2/decoder.h"
#include "io/file.h"
#include "io/held_bytes.h"
#include "segments/reading.h"

struct DecoderReader {
    File file;
    bzip2::Decoder* decoder = nullptr;  // lent, or none while the reader is only kept
    bool started = false;               // the lent decoder has been set on the file
    enum class At {
        kBetweenBlocks,  // the next block or the stream's end comes next
        kInBlock,        // bytes of a block are out, and more of it may come
        kStreamEnd,      // the first stream has ended: every read ends kStreamEnd from here on
        kRefused,        // the decoder refused: every read fails from here on
    };
    At at = At::kBetweenBlocks;
    // Where decoding goes on once TakeRestOfBlock took the decoder back.
    bzip2::Position resume;
    // Where the current block starts, and the count of its bytes read so far. A reader may be kept
    // at the start of a block read in part (see TakeRestOfBlock): whoever goes on from `resume`
    // decodes that block once more and drops the `dropAtResume` bytes already read.
    bzip2::Position blockStart;
    std::uint64_t readInBlock = 0;
    std::uint64_t dropAtResume = 0;
};

// Opens the file `name` with "rb", only when it is a regular file, without waiting for anything on
// the way (it is looked at before it is opened, since opening a named pipe waits for a writer),
// to be read from its start with `decoder`. False for anything else, or when it cannot be opened;
// nothing is left open then.
bool OpenDecoderReader(DecoderReader& reader, const std::string& name, bzip2::Decoder& decoder);

// The same for the file `file`, opened by the caller and handed over (the fast path's, opened by
// discovery): only when it is a regular file. False for anything else; nothing is left open then.
bool UseDecoderReader(DecoderReader& reader, File file, bzip2::Decoder& decoder);

ReadResult ReadBytes(DecoderReader& reader, unsigned char* out, int n);

// Takes the rest of the current block's bytes (those not read yet) into `rest`, which grows as
// needed up to `limit` bytes, and takes the decoder back, keeping in `resume` the place behind
// that block (`dropAtResume` 0). When the rest is longer than `limit`, none of it is held: the
// reader is kept at the block's start instead (`resume`), with the count of its bytes already read
// (`dropAtResume`). False when the block's check fails or memory cannot be had; the reader is then
// of no more use.
bool TakeRestOfBlock(DecoderReader& reader, HeldBytes& rest, std::size_t limit);

// Where a reader stands in a block: the bytes of the block not read yet, which its decoder holds
// for the caller to take (bzip2::Take), and the place behind the block, with its stream's combined
// CRC through it (the block's own check still to come when its last byte is taken). False when
// the reader stands in no block.
bool RestOfBlockLeft(const DecoderReader& reader, std::uint64_t& bytes, bzip2::Position& behind);

// Closes the file; the reader holds nothing afterwards.
void CloseReader(DecoderReader& reader);
