#include "segments/decoder_reader.h"

#include <sys/stat.h>

#include <utility>

#include "bzip2/crc.h"

namespace {

using At = DecoderReader::At;

// Moves the decoder on to the next block, or the stream's end, or the input's end, keeping the
// place where that block starts.
bzip2::Status NextBlockOrEnd(DecoderReader& reader) {
    if (!bzip2::SavePosition(*reader.decoder, reader.blockStart)) return bzip2::Status::kRefused;
    reader.readInBlock = 0;
    return bzip2::NextBlock(*reader.decoder);
}

// Sets the lent decoder on the file at its start, unless it is there already. False when there is
// none.
bool StartDecoder(DecoderReader& reader) {
    if (reader.decoder == nullptr) return false;
    if (reader.started) return true;
    bzip2::Source source;
    source.fd = fileno(reader.file.get());
    bzip2::Start(*reader.decoder, source);
    reader.started = true;
    return true;
}

ReadResult Refused(DecoderReader& reader) {
    reader.at = At::kRefused;
    return {0, ReadEnd::kFailed};
}

// Moves the decoder on at a block's end: to the stream's end, or its next block. False on a
// refusal, or where the input ends with neither.
bool NextBlock(DecoderReader& reader) {
    switch (NextBlockOrEnd(reader)) {
        case bzip2::Status::kBlock:
            reader.at = At::kInBlock;
            return true;
        case bzip2::Status::kStreamEnd:
            reader.at = At::kStreamEnd;
            return true;
        case bzip2::Status::kEndOfInput:  // a block or the stream's end was due: a cut
        case bzip2::Status::kBlockEnd:
        case bzip2::Status::kRefused:
            break;
    }
    return false;
}

}  // namespace

bool OpenDecoderReader(DecoderReader& reader, const std::string& name, bzip2::Decoder& decoder) {
    CloseReader(reader);
    // Looked at before it is opened, since opening a named pipe waits for a writer; and once more
    // after, in case the name now stands for another file.
    struct stat status {};
    if (stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return UseDecoderReader(reader, OpenFile(name, "rb"), decoder);
}

bool UseDecoderReader(DecoderReader& reader, File file, bzip2::Decoder& decoder) {
    CloseReader(reader);
    struct stat status {};
    if (file == nullptr || fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    reader.file = std::move(file);
    reader.at = At::kBetweenBlocks;
    reader.resume = bzip2::Position{};
    reader.dropAtResume = 0;
    reader.decoder = &decoder;
    reader.started = false;
    return true;
}

ReadResult ReadBytes(DecoderReader& reader, unsigned char* out, int n) {
    if (n < 0 || reader.at == At::kRefused) return Refused(reader);
    if (n == 0) return {0, ReadEnd::kMore};
    if (reader.at == At::kStreamEnd) return {0, ReadEnd::kStreamEnd};
    if (!StartDecoder(reader)) return Refused(reader);
    const auto wanted = static_cast<std::size_t>(n);
    std::size_t got = 0;
    // Goes on past the last byte asked for when it ends a block: a stream's end that follows is
    // reported with it.
    while (got < wanted || reader.at != At::kInBlock) {
        if (reader.at == At::kBetweenBlocks) {
            if (!NextBlock(reader)) return Refused(reader);
            continue;
        }
        if (reader.at == At::kStreamEnd) return {static_cast<int>(got), ReadEnd::kStreamEnd};
        std::size_t taken = 0;
        const bzip2::Status status = bzip2::Take(*reader.decoder, out + got, wanted - got, taken);
        reader.readInBlock += taken;
        got += taken;
        switch (status) {
            case bzip2::Status::kBlock:
                if (got == wanted) {
                    // Whether the block ends with this byte shows on a take of none.
                    switch (bzip2::Take(*reader.decoder, out, 0, taken)) {
                        case bzip2::Status::kBlock:
                            return {n, ReadEnd::kMore};
                        case bzip2::Status::kBlockEnd:
                            reader.at = At::kBetweenBlocks;
                            break;
                        default:
                            return Refused(reader);
                    }
                }
                break;
            case bzip2::Status::kBlockEnd:
                reader.at = At::kBetweenBlocks;
                break;
            case bzip2::Status::kStreamEnd:
            case bzip2::Status::kEndOfInput:
            case bzip2::Status::kRefused:
                return Refused(reader);
        }
    }
    return {n, ReadEnd::kMore};
}

bool TakeRestOfBlock(DecoderReader& reader, HeldBytes& rest, std::size_t limit) {
    if (!StartDecoder(reader)) return false;
    while (reader.at == At::kInBlock) {
        const std::size_t room = limit - rest.size < 65536 ? limit - rest.size : 65536;
        if (room > 0 && !GrowHeld(rest, room, 65536, limit)) return false;
        std::size_t taken = 0;
        const bzip2::Status status =
            bzip2::Take(*reader.decoder, rest.data + rest.size, room, taken);
        rest.size += taken;
        if (status == bzip2::Status::kBlockEnd) {
            reader.at = At::kBetweenBlocks;
        } else if (status != bzip2::Status::kBlock) {
            return false;
        } else if (room == 0) {
            // Longer than the limit: kept as the block's start and the bytes read of it before.
            FreeHeld(rest);
            reader.resume = reader.blockStart;
            reader.dropAtResume = reader.readInBlock;
            reader.at = At::kBetweenBlocks;
            reader.decoder = nullptr;
            reader.started = false;
            return true;
        }
    }
    if (reader.at != At::kBetweenBlocks || !bzip2::SavePosition(*reader.decoder, reader.resume)) {
        return false;
    }
    reader.decoder = nullptr;
    reader.started = false;
    return true;
}

bool RestOfBlockLeft(const DecoderReader& reader, std::uint64_t& bytes, bzip2::Position& behind) {
    if (reader.at != At::kInBlock || reader.decoder == nullptr) return false;
    const bzip2::Decoder& decoder = *reader.decoder;
    bytes = bzip2::BlockSize(decoder) - reader.readInBlock;
    const std::uint64_t end = bzip2::BlockEndBit(decoder);
    behind.byte = end / 8;
    behind.bit = static_cast<unsigned>(end % 8);
    behind.level = bzip2::BlockLevel(decoder);
    // The stream's combined CRC before the block: 0 where the block starts the stream.
    const std::uint32_t before = reader.blockStart.level == 0 ? 0 : reader.blockStart.combinedCrc;
    behind.combinedCrc = bzip2::CombineCrc(before, bzip2::BlockCrc(decoder));
    return true;
}

void CloseReader(DecoderReader& reader) {
    reader.file.reset();
    reader.decoder = nullptr;
    reader.started = false;
}
