// A segment file read with our own bzip2 decoder (bzip2/decoder.h), for the fast path: only a
// regular file, read with positional reads, so that the file's own offset is never used.
//
// It speaks as every SegmentReader does (reading.h), with these differences from libbzip2's
// reader: the end of a stream always comes with the read that delivers its last byte; the next
// stream starts at the byte behind the ended one, and MoreInputSeen tells whether the file goes on
// there; whatever the decoder refuses (see its contract) is a failure, and so is everything after
// it. The reader cannot open its file again.
//
// The decoder is lent to the reader by the thread that reads, and can be taken back between two
// blocks (TakeRestOfBlock): the reader then keeps only its file and the place where the next
// decoder lent to it goes on.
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
        kStreamEnd,      // a stream has ended; nothing more until GoOnToNextStream
        kFileEnd,        // the file ended behind a stream's end
        kRefused,        // the decoder refused: every read fails from here on
    };
    At at = At::kBetweenBlocks;
    bool moreInput = false;  // after GoOnToNextStream: the file went on behind the ended stream
    // Where the next decoder lent to the reader goes on.
    bzip2::Position resume;
    // Where the current block starts, and the count of its bytes read so far. A reader may be kept
    // at the start of a block read in part (see TakeRestOfBlock): the next decoder decodes that
    // block once more and drops the `dropAtResume` bytes already read.
    bzip2::Position blockStart;
    std::uint64_t readInBlock = 0;
    std::uint64_t dropAtResume = 0;
};

// Opens the file `name` with "rb", only when it is a regular file, without waiting for anything on
// the way (it is looked at before it is opened, since opening a named pipe waits for a writer),
// to be read from its start with `decoder`. False for anything else, or when it cannot be opened;
// nothing is left open then.
bool OpenDecoderReader(DecoderReader& reader, const std::string& name, bzip2::Decoder& decoder);

ReadResult ReadBytes(DecoderReader& reader, unsigned char* out, int n);
NextStream GoOnToNextStream(DecoderReader& reader);
inline bool MoreInputSeen(const DecoderReader& reader) { return reader.moreInput; }
inline bool OpenAgain(DecoderReader&) { return false; }

// Takes the rest of the current block's bytes (those not read yet) into `rest`, which grows as
// needed up to `limit` bytes, and takes the decoder back, keeping the place where the next one
// goes on. When the rest is longer than `limit`, none of it is held: the reader is kept at the
// block's start instead, and the next decoder decodes the block once more. False when the block's
// check fails or memory cannot be had; the reader is then of no more use.
bool TakeRestOfBlock(DecoderReader& reader, HeldBytes& rest, std::size_t limit);

// Where a reader stands in a block: the bytes of the block not read yet, which its decoder holds
// for the caller to take (bzip2::Take), and the place behind the block, with its stream's combined
// CRC through it (the block's own check still to come when its last byte is taken). False when
// the reader stands in no block.
bool RestOfBlockLeft(const DecoderReader& reader, std::uint64_t& bytes, bzip2::Position& behind);

// Lends `decoder` to a reader kept by TakeRestOfBlock, to go on from where it stopped at the next
// read.
void LendDecoder(DecoderReader& reader, bzip2::Decoder& decoder);

// Closes the file; the reader holds nothing afterwards.
void CloseReader(DecoderReader& reader);
