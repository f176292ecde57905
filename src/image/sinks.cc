/*
 * Both sinks advance `written` only once a whole piece is stored, so a failed piece leaves the
 * count unchanged, even where WriteAt had already stored part of it.
 */
#include "image/sinks.h"

#include <unistd.h>

#include <cerrno>

#include "io/file.h"

bool WriteAt(int descriptor, const unsigned char* bytes, std::size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t written = pwrite(descriptor, bytes, n, offset);
        // An interrupted call stored nothing and is repeated as it was.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        n -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

bool WritePiece(StdioSink& sink, const unsigned char* bytes, std::size_t n) {
    if (!WriteItem(sink.file, bytes, n)) return false;
    sink.written += static_cast<std::int64_t>(n);
    return true;
}

bool WritePiece(BandSink& sink, const unsigned char* bytes, std::size_t n) {
    const auto size = static_cast<std::int64_t>(n);
    if ((sink.stop != nullptr && sink.stop->load(std::memory_order_relaxed)) ||
        size > sink.room - sink.written ||
        !WriteAt(sink.descriptor, bytes, n, sink.offset + sink.written)) {
        return false;
    }
    sink.written += size;
    return true;
}
