/*
 * Feeds the bit reader through a sliding window over a descriptor or memory. StartInput comes
 * first: it allocates the window or reuses it, fills it and skips the leading bits. Ensure later
 * moves the unread bytes to the front and tops the window up, and GetBits calls it before each
 * number.
 */
#include "bzip2/bit_input.h"

#include <unistd.h>

#include <cerrno>
#include <new>

namespace bzip2 {

namespace {

// Fills the window behind its `filled` bytes from the source, as far as it goes. False when a
// read fails.
bool ReadMore(BitInput& in) {
    std::uint8_t* window = in.window.get();
    while (in.filled < kWindowBytes && !in.ended) {
        const std::uint64_t offset = in.windowStart + in.filled;
        const std::size_t room = kWindowBytes - in.filled;
        std::size_t got = 0;
        if (in.source.fd >= 0) {
            const ssize_t n =
                pread(in.source.fd, window + in.filled, room, static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            got = static_cast<std::size_t>(n);
        } else if (offset < in.source.size) {
            got = std::min<std::uint64_t>(room, in.source.size - offset);
            std::memcpy(window + in.filled, in.source.data + offset, got);
        }
        // A short read does not end the input; only a turn that yields no bytes does.
        if (got == 0) in.ended = true;
        in.filled += got;
    }
    // A slide leaves stale bytes behind `filled`, so the zeros are written anew after each fill.
    std::memset(window + in.filled, 0, kPaddingBytes);
    return true;
}

}  // namespace

bool StartInput(BitInput& in, const Source& source, std::uint64_t byte, unsigned bit) {
    if (!in.window) {
        in.window.reset(new (std::nothrow) std::uint8_t[kWindowBytes + kPaddingBytes]);
        if (!in.window) return false;
    }
    in.source = source;
    in.windowStart = byte;
    in.filled = 0;
    in.ended = false;
    in.reader = BitReader{.next = in.window.get()};
    if (!ReadMore(in)) return false;
    Refill(in.reader);
    Consume(in.reader, bit & 7);
    return true;
}

bool Ensure(BitInput& in, std::size_t bytes) {
    std::uint8_t* window = in.window.get();
    const auto loaded = static_cast<std::size_t>(in.reader.next - window);
    // `next` may already stand in the padding; without the first comparison the subtraction would
    // wrap.
    if (in.ended || (loaded <= in.filled && in.filled - loaded >= bytes)) return true;
    if (loaded < in.filled) std::memmove(window, in.reader.next, in.filled - loaded);
    // With 65536 bytes filled and 65530 loaded, 6 move to the front and windowStart grows by
    // 65530, so BitPosition stays the same.
    in.windowStart += loaded;
    in.filled = loaded < in.filled ? in.filled - loaded : 0;
    in.reader.next = window;
    return ReadMore(in);
}

bool GetBits(BitInput& in, unsigned n, std::uint32_t& value) {
    if (!Ensure(in, 16)) return false;
    Refill(in.reader);
    // Padding bits don't count as input: at bit 5 of a one-byte input, n = 4 fails (9 > 8) and
    // consumes nothing.
    if (BitPosition(in) + n > (in.windowStart + in.filled) * 8) return false;
    value = Peek(in.reader, n);
    Consume(in.reader, n);
    return true;
}

}  // namespace bzip2
