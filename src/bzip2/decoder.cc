#include "bzip2/decoder.h"

#include <time.h>

#include <new>

#include "bzip2/block.h"
#include "bzip2/crc.h"
#include "bzip2/inverse_bwt.h"
#include "bzip2/output.h"

namespace bzip2 {

struct DecoderMemory {
    BitInput input;
    BlockTables tables;
    BwtMemory bwt;
    Block block;
    Output output;
    std::uint8_t discard[4096];  // the bytes of a block that is left unread
};

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;
constexpr std::size_t kBlockSizeUnit = 100000;

std::uint64_t ThreadNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

Status Refuse(Decoder& decoder) {
    decoder.state = Decoder::State::kRefused;
    return Status::kRefused;
}

// Reads a stream header (then returns kBlock: its first block or its end comes next), or finds
// the end of the input.
Status ReadStreamHeader(Decoder& decoder) {
    BitInput& in = decoder.memory->input;
    if (!Ensure(in, 4)) return Refuse(decoder);
    if (in.ended && BitPosition(in) == (in.windowStart + in.filled) * 8) return Status::kEndOfInput;
    std::uint32_t magic = 0;
    if (!GetBits(in, 32, magic) || (magic & 0xFFFFFF00u) != 0x425A6800u) return Refuse(decoder);
    const std::uint32_t digit = magic & 0xFF;
    if (digit < '1' || digit > '9') return Refuse(decoder);
    decoder.level = static_cast<int>(digit - '0');
    if (!ReserveBwt(decoder.memory->bwt,
                    static_cast<std::size_t>(decoder.level) * kBlockSizeUnit)) {
        return Refuse(decoder);
    }
    decoder.combinedCrc = 0;
    decoder.state = Decoder::State::kInStream;
    return Status::kBlock;
}

Status ReadBlockOrEnd(Decoder& decoder) {
    DecoderMemory& m = *decoder.memory;
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    if (!GetBits(m.input, 24, high) || !GetBits(m.input, 24, low)) return Refuse(decoder);
    const std::uint64_t magic = std::uint64_t{high} << 24 | low;
    if (magic == kEndMagic) {
        std::uint32_t crc = 0;
        std::uint32_t padding = 0;
        const unsigned paddingBits = static_cast<unsigned>(-BitPosition(m.input) & 7);
        if (!GetBits(m.input, 32, crc) || crc != decoder.combinedCrc ||
            (paddingBits > 0 && (!GetBits(m.input, paddingBits, padding) || padding != 0))) {
            return Refuse(decoder);
        }
        decoder.state = Decoder::State::kBetweenStreams;
        return Status::kStreamEnd;
    }
    if (magic != kBlockMagic) return Refuse(decoder);

    const std::uint64_t begin = decoder.times != nullptr ? ThreadNanoseconds() : 0;
    const std::size_t capacity = static_cast<std::size_t>(decoder.level) * kBlockSizeUnit;
    if (!ReadBlock(m.input, m.tables, BlockBytes(m.bwt), capacity, m.block)) return Refuse(decoder);
    const std::uint64_t decoded = decoder.times != nullptr ? ThreadNanoseconds() : 0;
    if (!InverseBwt(m.bwt, m.block)) return Refuse(decoder);
    if (decoder.times != nullptr) {
        decoder.times->symbols += decoded - begin;
        decoder.times->bwt += ThreadNanoseconds() - decoded;
    }
    m.output = Output{};
    decoder.state = Decoder::State::kBlockOut;
    return Status::kBlock;
}

}  // namespace

Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

void Start(Decoder& decoder, const Source& source, const Position& from) {
    decoder.state = Decoder::State::kRefused;
    if (!decoder.memory) {
        decoder.memory.reset(new (std::nothrow) DecoderMemory);
        if (!decoder.memory) return;
    }
    if (from.bit > 7 || from.level < 0 || from.level > 9 ||
        !StartInput(decoder.memory->input, source, from.byte, from.bit)) {
        return;
    }
    decoder.level = from.level;
    decoder.combinedCrc = from.combinedCrc;
    if (from.level == 0) {
        decoder.state = Decoder::State::kBetweenStreams;
    } else if (ReserveBwt(decoder.memory->bwt,
                          static_cast<std::size_t>(from.level) * kBlockSizeUnit)) {
        decoder.state = Decoder::State::kInStream;
    }
}

Status NextBlock(Decoder& decoder) {
    if (decoder.state == Decoder::State::kBlockOut) {
        Status status = Status::kBlock;
        while (status == Status::kBlock) {
            std::size_t taken = 0;
            status = Take(decoder, decoder.memory->discard, sizeof decoder.memory->discard, taken);
        }
        if (status != Status::kBlockEnd) return Refuse(decoder);
    }
    if (decoder.state == Decoder::State::kBetweenStreams) {
        const Status status = ReadStreamHeader(decoder);
        if (status != Status::kBlock) return status;
    }
    if (decoder.state != Decoder::State::kInStream) return Refuse(decoder);
    return ReadBlockOrEnd(decoder);
}

Status Take(Decoder& decoder, std::uint8_t* out, std::size_t room, std::size_t& taken) {
    taken = 0;
    if (decoder.state != Decoder::State::kBlockOut) return Refuse(decoder);
    DecoderMemory& m = *decoder.memory;
    taken = TakeOutput(m.output, m.bwt, out, room);
    if (!OutputDone(m.output, m.bwt)) return Status::kBlock;
    // A compressor always writes the count after four equal bytes, also at a block's end.
    if (m.output.run == 4 || (m.output.crc ^ 0xFFFFFFFFu) != m.block.storedCrc)
        return Refuse(decoder);
    decoder.combinedCrc = CombineCrc(decoder.combinedCrc, m.block.storedCrc);
    decoder.state = Decoder::State::kInStream;
    return Status::kBlockEnd;
}

Status Skip(Decoder& decoder, std::size_t count) {
    Status status = decoder.state == Decoder::State::kBlockOut ? Status::kBlock : Refuse(decoder);
    while (count > 0 && status == Status::kBlock) {
        const std::size_t piece =
            count < sizeof decoder.memory->discard ? count : sizeof decoder.memory->discard;
        std::size_t taken = 0;
        status = Take(decoder, decoder.memory->discard, piece, taken);
        count -= taken;
    }
    if (count > 0 && status != Status::kRefused) return Refuse(decoder);
    return status;
}

bool SavePosition(const Decoder& decoder, Position& position) {
    if (decoder.state != Decoder::State::kBetweenStreams &&
        decoder.state != Decoder::State::kInStream) {
        return false;
    }
    const std::uint64_t bit = BitPosition(decoder.memory->input);
    position.byte = bit / 8;
    position.bit = static_cast<unsigned>(bit % 8);
    position.level = decoder.state == Decoder::State::kInStream ? decoder.level : 0;
    position.combinedCrc = decoder.state == Decoder::State::kInStream ? decoder.combinedCrc : 0;
    return true;
}

std::size_t MemoryBytes(const Decoder& decoder) {
    if (!decoder.memory) return 0;
    return sizeof(DecoderMemory) + kWindowBytes + kPaddingBytes +
           BwtMemoryBytes(decoder.memory->bwt);
}

}  // namespace bzip2
