#include "cache/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace cache {
namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// libcrypto set up without reading its configuration file: a digest needs none, and a run opens no
// file that it does not need.
bool Initialized() {
    static const bool initialized = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    return initialized;
}

}  // namespace

bool DigestOf(const unsigned char* bytes, std::size_t n, Digest& digest) {
    unsigned int length = 0;
    return Initialized() &&
           EVP_Digest(bytes, n, digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
           length == kDigestBytes;
}

bool DigestOfFile(int descriptor, unsigned char* buffer, std::size_t room, Digest& digest,
                  std::uint64_t& size) {
    size = 0;
    if (!Initialized()) return false;
    const Context context(EVP_MD_CTX_new());
    if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return false;
    }
    // Read, never mapped: a segment file cut short while it is read (written anew under its name)
    // would end the process with SIGBUS at a mapped page beyond its end; a read just ends there.
    for (;;) {
        const ssize_t got = pread(descriptor, buffer, room, static_cast<off_t>(size));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) != 1) {
            return false;
        }
        size += static_cast<std::uint64_t>(got);
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == kDigestBytes;
}

std::string HexOf(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * kDigestBytes);
    for (const unsigned char byte : digest) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

}  // namespace cache
