/*
 * Appends header pieces to one growing buffer, then patches their total length into it.
 */
#include "hrit/header_assembly.h"

#include <cstring>

bool WriteHeaderPiece(MemoryHeaderSink& sink, const unsigned char* bytes, std::size_t n) {
    if (!GrowHeld(sink.bytes, n, 16384, static_cast<std::size_t>(-1))) return false;
    if (n > 0) std::memcpy(sink.bytes.data + sink.bytes.size, bytes, n);
    sink.bytes.size += n;
    return true;
}

bool PatchTotalHeaderLength(MemoryHeaderSink& sink, std::uint32_t length) {
    // With fewer than 8 bytes held, writing bytes 4..7 would overrun them.
    if (sink.bytes.size != length || length < 8) return false;
    PutU32(sink.bytes.data + 4, length);
    return true;
}
