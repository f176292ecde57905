// Bytes held on the heap, that grow as they are added: only as much memory as they hold.
#pragma once

#include <cstddef>

struct HeldBytes {
    unsigned char* data = nullptr;
    std::size_t size = 0;  // bytes held
    std::size_t capacity = 0;

    HeldBytes() = default;
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes();
};

// Makes room for `capacity` bytes in all, keeping those held. False when the memory cannot be
// had; the bytes held are left as they were.
bool ReserveHeld(HeldBytes& bytes, std::size_t capacity);

// Makes room for `more` bytes behind those held, at least doubling the room each time it grows
// (from `least` bytes), but never beyond `limit` bytes in all. False when they would go beyond the
// limit or the memory cannot be had.
bool GrowHeld(HeldBytes& bytes, std::size_t more, std::size_t least, std::size_t limit);

// Gives the memory back; nothing is held afterwards.
void FreeHeld(HeldBytes& bytes);

// Hands what `from` holds over to `to` (whose own bytes are given back first); `from` holds
// nothing afterwards.
void MoveHeld(HeldBytes& to, HeldBytes& from);
