#include "segments/segment_stream.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// Opens a handle on the segment's file, starting with `count` carried bytes. Sets `status`.
bool OpenHandle(SegmentStream& segment, const unsigned char* carried, int count) {
    void* unused = const_cast<unsigned char*>(carried);  // only read: the handle takes a copy
    segment.handle = BZ2_bzReadOpen(&segment.status, segment.file.get(), 0, 0, unused, count);
    if (segment.status == BZ_OK) return true;
    segment.handle = nullptr;
    return false;
}

void CloseHandle(SegmentStream& segment) {
    if (segment.handle == nullptr) return;
    int ignored = BZ_OK;
    BZ2_bzReadClose(&ignored, segment.handle);
    segment.handle = nullptr;
}

}  // namespace

SegmentStream::~SegmentStream() { CloseSegment(*this); }

bool OpenSegment(SegmentStream& segment, const std::string& name) {
    CloseSegment(segment);
    segment.file = OpenFile(name, "rb");
    if (segment.file != nullptr && OpenHandle(segment, nullptr, 0)) return true;
    segment.file.reset();
    return false;
}

bool OpenSegmentForDecoder(SegmentStream& segment, const std::string& name,
                           bzip2::Decoder& decoder) {
    CloseSegment(segment);
    // Looked at before it is opened, since opening a named pipe waits for a writer; and once more
    // after, in case the name now stands for another file.
    struct stat status {};
    if (stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    segment.file = OpenFile(name, "rb");
    if (segment.file == nullptr || fstat(fileno(segment.file.get()), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        segment.file.reset();
        return false;
    }
    segment.own = true;
    segment.status = BZ_OK;
    segment.at = OwnAt::kBetweenBlocks;
    segment.resume = bzip2::Position{};
    segment.dropAtResume = 0;
    LendDecoder(segment, decoder);
    return true;
}

void LendDecoder(SegmentStream& segment, bzip2::Decoder& decoder) {
    segment.decoder = &decoder;
    segment.started = false;
}

namespace {

// Moves our decoder on to the next block, or the stream's end, or the input's end, keeping the
// place where that block starts.
bzip2::Status NextOwnBlockOrEnd(SegmentStream& segment) {
    if (!bzip2::SavePosition(*segment.decoder, segment.blockStart)) return bzip2::Status::kRefused;
    segment.readInBlock = 0;
    return bzip2::NextBlock(*segment.decoder);
}

// Sets the lent decoder on the segment's file where it goes on, unless it is there already: at a
// block read in part, that block decoded once more up to where it was left. False when there is
// none, or its start fails.
bool StartDecoder(SegmentStream& segment) {
    if (segment.decoder == nullptr) return false;
    if (!segment.started) {
        bzip2::Source source;
        source.fd = fileno(segment.file.get());
        bzip2::Start(*segment.decoder, source, segment.resume);
        segment.started = true;
        if (segment.dropAtResume > 0) {
            if (NextOwnBlockOrEnd(segment) != bzip2::Status::kBlock ||
                bzip2::Drop(*segment.decoder, segment.dropAtResume) != bzip2::Status::kBlock) {
                return false;
            }
            segment.readInBlock = segment.dropAtResume;
            segment.dropAtResume = 0;
            segment.at = OwnAt::kInBlock;
        }
    }
    return true;
}

// Our decoder's status as a read's status: what it refuses is damaged data.
int Failed(SegmentStream& segment, int status = BZ_DATA_ERROR) {
    segment.status = status;
    return 0;
}

// Moves our decoder on to the next block at a block's end: the stream's end, or its next block.
// Sets `at`; false on a refusal.
bool NextOwnBlock(SegmentStream& segment) {
    switch (NextOwnBlockOrEnd(segment)) {
        case bzip2::Status::kBlock:
            segment.at = OwnAt::kInBlock;
            return true;
        case bzip2::Status::kStreamEnd:
            segment.at = OwnAt::kStreamEnd;
            return true;
        case bzip2::Status::kEndOfInput:  // a block or the stream's end was due: a cut
        case bzip2::Status::kBlockEnd:
        case bzip2::Status::kRefused:
            break;
    }
    return false;
}

int ReadOwnBytes(SegmentStream& segment, unsigned char* destination, int n) {
    if (n < 0) return Failed(segment, BZ_PARAM_ERROR);
    segment.status = BZ_OK;
    if (n == 0) return 0;
    if (segment.at == OwnAt::kFileEnd) return Failed(segment, BZ_UNEXPECTED_EOF);
    if (segment.at == OwnAt::kStreamEnd) {
        segment.status = BZ_STREAM_END;
        return 0;
    }
    if (!StartDecoder(segment)) return Failed(segment);
    const auto wanted = static_cast<std::size_t>(n);
    std::size_t got = 0;
    // Goes on past the last byte asked for when it ends a block: a stream's end that follows is
    // reported with it.
    while (got < wanted || segment.at != OwnAt::kInBlock) {
        if (segment.at == OwnAt::kBetweenBlocks) {
            if (!NextOwnBlock(segment)) return Failed(segment);
            continue;
        }
        if (segment.at == OwnAt::kStreamEnd) {
            segment.status = BZ_STREAM_END;
            return static_cast<int>(got);
        }
        std::size_t taken = 0;
        const bzip2::Status status =
            bzip2::Take(*segment.decoder, destination + got, wanted - got, taken);
        segment.readInBlock += taken;
        switch (status) {
            case bzip2::Status::kBlock:
                got += taken;
                if (got == wanted) {
                    // Whether the block ends with this byte shows on a take of none.
                    switch (bzip2::Take(*segment.decoder, destination, 0, taken)) {
                        case bzip2::Status::kBlock:
                            return n;
                        case bzip2::Status::kBlockEnd:
                            segment.at = OwnAt::kBetweenBlocks;
                            break;
                        default:
                            return Failed(segment);
                    }
                }
                break;
            case bzip2::Status::kBlockEnd:
                got += taken;
                segment.at = OwnAt::kBetweenBlocks;
                break;
            case bzip2::Status::kStreamEnd:
            case bzip2::Status::kEndOfInput:
            case bzip2::Status::kRefused:
                return Failed(segment);
        }
    }
    return n;
}

}  // namespace

bool TakeRestOfBlock(SegmentStream& segment, HeldBytes& rest, std::size_t limit) {
    if (!segment.own || !StartDecoder(segment)) return false;
    while (segment.at == OwnAt::kInBlock) {
        const std::size_t room = limit - rest.size < 65536 ? limit - rest.size : 65536;
        if (room > 0 && !GrowHeld(rest, room, 65536, limit)) return false;
        std::size_t taken = 0;
        const bzip2::Status status =
            bzip2::Take(*segment.decoder, rest.data + rest.size, room, taken);
        rest.size += taken;
        if (status == bzip2::Status::kBlockEnd) {
            segment.at = OwnAt::kBetweenBlocks;
        } else if (status != bzip2::Status::kBlock) {
            return false;
        } else if (room == 0) {
            // Longer than the limit: kept as the block's start and the bytes read of it before.
            FreeHeld(rest);
            segment.resume = segment.blockStart;
            segment.dropAtResume = segment.readInBlock;
            segment.at = OwnAt::kBetweenBlocks;
            segment.decoder = nullptr;
            segment.started = false;
            return true;
        }
    }
    if (segment.at != OwnAt::kBetweenBlocks ||
        !bzip2::SavePosition(*segment.decoder, segment.resume)) {
        return false;
    }
    segment.decoder = nullptr;
    segment.started = false;
    return true;
}

int ReadBytes(SegmentStream& segment, unsigned char* destination, int n) {
    if (segment.own) return ReadOwnBytes(segment, destination, n);
    return BZ2_bzRead(&segment.status, segment.handle, destination, n);
}

HandOver HandOverStream(SegmentStream& segment, CarryOver& carry) {
    if (segment.own) {
        // The next stream starts at the byte behind the ended one, or the file ends there.
        if (segment.at != OwnAt::kStreamEnd || segment.decoder == nullptr) {
            return HandOver::kReadFailed;
        }
        switch (NextOwnBlockOrEnd(segment)) {
            case bzip2::Status::kBlock:
                segment.at = OwnAt::kInBlock;
                break;
            case bzip2::Status::kStreamEnd:  // an empty stream: its end comes with the next read
                segment.at = OwnAt::kStreamEnd;
                break;
            case bzip2::Status::kEndOfInput:
                segment.at = OwnAt::kFileEnd;
                break;
            case bzip2::Status::kBlockEnd:
            case bzip2::Status::kRefused:
                return HandOver::kOpenFailed;
        }
        carry.count = segment.at == OwnAt::kFileEnd ? 0 : 1;
        segment.status = BZ_OK;
        return HandOver::kOpened;
    }
    void* unused = nullptr;
    int count = 0;
    BZ2_bzReadGetUnused(&segment.status, segment.handle, &unused, &count);
    if (segment.status != BZ_OK) {
        CloseHandle(segment);
        return HandOver::kReadFailed;
    }
    // The unused bytes live in the handle: copy them before it is closed.
    carry.count = count;
    if (count > 0) std::memcpy(carry.bytes.data(), unused, static_cast<std::size_t>(count));
    CloseHandle(segment);
    return OpenNextStream(segment, carry) ? HandOver::kOpened : HandOver::kOpenFailed;
}

bool OpenNextStream(SegmentStream& segment, const CarryOver& carry) {
    if (segment.own) return false;
    return OpenHandle(segment, carry.bytes.data(), carry.count);
}

void CloseSegment(SegmentStream& segment) {
    CloseHandle(segment);
    segment.file.reset();
    segment.own = false;
    segment.decoder = nullptr;
    segment.started = false;
}
