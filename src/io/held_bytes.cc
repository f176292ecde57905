/*
 * Manages one malloc-style block per HeldBytes: growth goes through ReserveHeld, and `size` is
 * left for the caller to advance after adding bytes.
 */
#include "io/held_bytes.h"

#include <cstdlib>

HeldBytes::~HeldBytes() { std::free(data); }

bool ReserveHeld(HeldBytes& bytes, std::size_t capacity) {
    if (capacity <= bytes.capacity) return true;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated.
    void* grown = std::realloc(bytes.data, capacity);
    if (grown == nullptr) return false;
    bytes.data = static_cast<unsigned char*>(grown);
    bytes.capacity = capacity;
    return true;
}

bool GrowHeld(HeldBytes& bytes, std::size_t more, std::size_t least, std::size_t limit) {
    // Subtracting from the limit keeps the sum below from overflowing.
    if (more > limit || bytes.size > limit - more) return false;
    const std::size_t needed = bytes.size + more;
    if (needed <= bytes.capacity) return true;
    // `least` must not be 0, or doubling never ends. With capacity 4, needed 9 and limit 10: 4, 8,
    // 16, cut to 10.
    std::size_t capacity = bytes.capacity < least ? least : bytes.capacity;
    while (capacity < needed) capacity *= 2;
    if (capacity > limit) capacity = limit;
    return ReserveHeld(bytes, capacity);
}

void FreeHeld(HeldBytes& bytes) {
    std::free(bytes.data);
    bytes.data = nullptr;
    bytes.size = 0;
    bytes.capacity = 0;
}

void MoveHeld(HeldBytes& to, HeldBytes& from) {
    FreeHeld(to);
    to.data = from.data;
    to.size = from.size;
    to.capacity = from.capacity;
    from.data = nullptr;
    from.size = 0;
    from.capacity = 0;
}
