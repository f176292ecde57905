/*
 * Shifts numbers into and out of records bytewise, so fields need no alignment.
 */
#include "hrit/fields.h"

std::uint64_t GetBigEndian(const unsigned char* bytes, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}

void PutBigEndian(unsigned char* bytes, int width, std::uint64_t value) {
    // Fills backwards: 258 in two bytes stores 2, then 1.
    for (int i = width - 1; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}
