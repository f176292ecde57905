// SHA-256 digests, through OpenSSL's libcrypto (its EVP interface), for the cache of decoded
// segments: the name of a segment's entry (the digest of its compressed bytes) and the checksums
// of an entry's own bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cache {

inline constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<unsigned char, kDigestBytes>;

// The digest of the n bytes at `bytes`. False only when libcrypto fails (no memory).
bool DigestOf(const unsigned char* bytes, std::size_t n, Digest& digest);

// The digest of a file's bytes from offset 0 to its end, from `descriptor` (its own offset is left
// as it is): read with positional reads in pieces of `room` bytes through `buffer`, up to where a
// read gives no more; `size` is set to the bytes taken. False when a read fails or libcrypto
// fails.
bool DigestOfFile(int descriptor, unsigned char* buffer, std::size_t room, Digest& digest,
                  std::uint64_t& size);

// The 64 lowercase hexadecimal digits of `digest`: the name of its entry.
std::string HexOf(const Digest& digest);

}  // namespace cache
