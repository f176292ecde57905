/*
 * Decodes bzip2 input as a state machine whose stage says what must come next. NextBlock reads a
 * stream header when between streams, then a block or the stream's end marker; a block is fully
 * read and inverse-transformed before its bytes go out. Take then hands out those bytes, checks
 * the block's CRC and puts the stage back in the stream, so the next block can be read. A failure
 * in any of these steps sets the refused stage, which only a new Start leaves.
 */
#include "bzip2/decoder.h"

#include <new>

#include "bzip2/block.h"
#include "bzip2/crc.h"
#include "bzip2/framing.h"
#include "bzip2/inverse_bwt.h"
#include "bzip2/output.h"

namespace bzip2 {

struct DecoderState {
    // Between streams a header or the input's end comes next, in a stream a block or end magic.
    // With a block out, the input already stands behind that block while its bytes wait in
    // `output`.
    enum class Stage { kBetweenStreams, kInStream, kBlockOut, kRefused };
    Stage stage = Stage::kRefused;  // until Start
    int level = 0;
    std::uint32_t combinedCrc = 0;
    BitInput input;
    BlockTables tables;
    BwtMemory bwt;
    Block block;
    Output output;
    std::uint8_t discard[4096];  // the bytes of a block that is left unread
};

namespace {

using Stage = DecoderState::Stage;

Status Refuse(DecoderState& d) {
    d.stage = Stage::kRefused;
    return Status::kRefused;
}

// Reads a stream header (then returns kBlock: its first block or its end comes next), or finds
// the end of the input.
Status ReadStreamHeader(DecoderState& d) {
    BitInput& in = d.input;
    if (!Ensure(in, kStreamHeaderBits / 8)) return Refuse(d);
    // Compared in bits against the exact end, so even one leftover byte is treated as the start of
    // a header. The stage stays between streams, so SavePosition still works afterwards.
    if (in.ended && BitPosition(in) == (in.windowStart + in.filled) * 8) return Status::kEndOfInput;
    std::uint32_t header = 0;
    if (!GetBits(in, kStreamHeaderBits, header)) return Refuse(d);
    const int level = StreamHeaderLevel(header);
    if (level == 0) return Refuse(d);
    d.level = level;
    if (!ReserveBwt(d.bwt, static_cast<std::size_t>(d.level) * kBlockSizeUnit)) return Refuse(d);
    d.combinedCrc = 0;
    d.stage = Stage::kInStream;
    return Status::kBlock;
}

Status ReadBlockOrEnd(DecoderState& d) {
    // A magic in two halves: GetBits takes 32 bits at most.
    constexpr unsigned kHalf = kMagicBits / 2;
    // Taken before the magic is read, because the padding follows from where the marker starts.
    // Magic and CRC take 80 bits, whole bytes: a marker that starts 3 bits into a byte also ends 3
    // bits into one, leaving 5 bits of padding.
    const std::uint64_t magicBit = BitPosition(d.input);
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    if (!GetBits(d.input, kHalf, high) || !GetBits(d.input, kHalf, low)) return Refuse(d);
    const std::uint64_t magic = std::uint64_t{high} << kHalf | low;
    if (magic == kEndMagic) {
        std::uint32_t crc = 0;
        std::uint32_t padding = 0;
        const unsigned paddingBits = StreamEndPaddingBits(magicBit);
        if (!GetBits(d.input, kCrcBits, crc) || crc != d.combinedCrc ||
            (paddingBits > 0 && (!GetBits(d.input, paddingBits, padding) || padding != 0))) {
            return Refuse(d);
        }
        d.stage = Stage::kBetweenStreams;
        return Status::kStreamEnd;
    }
    if (magic != kBlockMagic) return Refuse(d);

    // The limit comes from this stream's level, not from the memory held, which may be left from a
    // stream with larger blocks.
    const std::size_t capacity = static_cast<std::size_t>(d.level) * kBlockSizeUnit;
    if (!ReadBlock(d.input, d.tables, BlockBytes(d.bwt), capacity, d.block) ||
        !InverseBwt(d.bwt, d.block)) {
        return Refuse(d);
    }
    d.output = StartOutput(d.bwt);
    d.stage = Stage::kBlockOut;
    return Status::kBlock;
}

}  // namespace

// Defaulted here because the unique_ptr can only delete DecoderState where that type is complete.
Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

void Start(Decoder& decoder, const Source& source, const Position& from) {
    if (!decoder.state) {
        // A failed allocation leaves the state null, which the later calls report as kRefused.
        decoder.state.reset(new (std::nothrow) DecoderState);
        if (!decoder.state) return;
    }
    DecoderState& d = *decoder.state;
    // Set first, so that every early return below leaves a decoder that refuses.
    d.stage = Stage::kRefused;
    d.block = Block{};
    if (from.bit > 7 || from.level < 0 || from.level > 9 ||
        !StartInput(d.input, source, from.byte, from.bit)) {
        return;
    }
    d.level = from.level;
    d.combinedCrc = from.combinedCrc;
    // With level 0 the stream's header reserves the BWT memory later; inside a stream no header
    // will be read, so it is reserved here.
    if (from.level == 0) {
        d.stage = Stage::kBetweenStreams;
    } else if (ReserveBwt(d.bwt, static_cast<std::size_t>(from.level) * kBlockSizeUnit)) {
        d.stage = Stage::kInStream;
    }
}

Status NextBlock(Decoder& decoder) {
    if (!decoder.state) return Status::kRefused;
    DecoderState& d = *decoder.state;
    // Take moves the stage back into the stream at the block's end, so the code below goes
    // straight on to the next block.
    if (d.stage == Stage::kBlockOut) {
        Status status = Status::kBlock;
        while (status == Status::kBlock) {
            std::size_t taken = 0;
            status = Take(decoder, d.discard, sizeof d.discard, taken);
        }
        if (status != Status::kBlockEnd) return Refuse(d);
    }
    // After a good header the same call goes on to the first block, or to the end marker of an
    // empty stream.
    if (d.stage == Stage::kBetweenStreams) {
        const Status status = ReadStreamHeader(d);
        if (status != Status::kBlock) return status;
    }
    if (d.stage != Stage::kInStream) return Refuse(d);
    return ReadBlockOrEnd(d);
}

Status Take(Decoder& decoder, std::uint8_t* out, std::size_t room, std::size_t& taken) {
    taken = 0;
    if (!decoder.state) return Status::kRefused;
    DecoderState& d = *decoder.state;
    if (d.stage != Stage::kBlockOut) return Refuse(d);
    taken = TakeOutput(d.output, d.bwt, out, room);
    if (!OutputDone(d.output)) return Status::kBlock;
    // A compressor always writes the count after four equal bytes, also at a block's end.
    if (d.output.run == 4 || (d.output.crc ^ 0xFFFFFFFFu) != d.block.storedCrc) return Refuse(d);
    // Done only once the block's own CRC has matched. Starting from 0, the combined value after
    // the first block is that block's CRC.
    d.combinedCrc = CombineCrc(d.combinedCrc, d.block.storedCrc);
    d.stage = Stage::kInStream;
    return Status::kBlockEnd;
}

Status Drop(Decoder& decoder, std::size_t count) {
    if (!decoder.state) return Status::kRefused;
    DecoderState& d = *decoder.state;
    Status status = d.stage == Stage::kBlockOut ? Status::kBlock : Refuse(d);
    while (count > 0 && status == Status::kBlock) {
        // A count of 5000 goes as pieces of 4096 and 904. A piece never exceeds the count, so the
        // subtraction below cannot wrap.
        const std::size_t piece = count < sizeof d.discard ? count : sizeof d.discard;
        std::size_t taken = 0;
        status = Take(decoder, d.discard, piece, taken);
        count -= taken;
    }
    // The block ended before `count` bytes were dropped: refused even though its CRC matched.
    if (count > 0 && status != Status::kRefused) return Refuse(d);
    return status;
}

// Does not look at the stage, so the value stays readable after the block's last byte is taken.
std::uint32_t BlockCrc(const Decoder& decoder) {
    return decoder.state ? decoder.state->block.storedCrc : 0;
}

std::uint64_t BlockEndBit(const Decoder& decoder) {
    if (!decoder.state || decoder.state->stage != Stage::kBlockOut) return 0;
    return BitPosition(decoder.state->input);
}

int BlockLevel(const Decoder& decoder) {
    if (!decoder.state || decoder.state->stage != Stage::kBlockOut) return 0;
    return decoder.state->level;
}

std::uint64_t BlockSize(const Decoder& decoder) {
    if (!decoder.state || decoder.state->stage != Stage::kBlockOut) return 0;
    return OutputSize(decoder.state->bwt);
}

bool SavePosition(const Decoder& decoder, Position& position) {
    if (!decoder.state) return false;
    const DecoderState& d = *decoder.state;
    if (d.stage != Stage::kBetweenStreams && d.stage != Stage::kInStream) return false;
    const std::uint64_t bit = BitPosition(d.input);
    // Bit 1234 becomes byte 154, bit 2.
    position.byte = bit / 8;
    position.bit = static_cast<unsigned>(bit % 8);
    // `d.level` still holds the ended stream's level between streams, so 0 is written to make
    // Start expect a header.
    position.level = d.stage == Stage::kInStream ? d.level : 0;
    position.combinedCrc = d.stage == Stage::kInStream ? d.combinedCrc : 0;
    return true;
}

std::size_t MemoryBytes(const Decoder& decoder) {
    if (!decoder.state) return 0;
    // The input window and its padding count as fixed sizes; only the BWT memory depends on the
    // block size.
    return sizeof(DecoderState) + kWindowBytes + kPaddingBytes + BwtMemoryBytes(decoder.state->bwt);
}

std::size_t MostMemoryBytes(int level) {
    return sizeof(DecoderState) + kWindowBytes + kPaddingBytes +
           BwtMemoryBytesFor(static_cast<std::size_t>(level) * kBlockSizeUnit);
}

}  // namespace bzip2
