#include "cache/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
    // Mapped a window at a time where it can be (no copy of the bytes is made), read otherwise.
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        constexpr std::size_t kWindow = 256 << 10;
        const auto total = static_cast<std::uint64_t>(status.st_size);
        while (size < total) {
            const std::size_t n =
                total - size < kWindow ? static_cast<std::size_t>(total - size) : kWindow;
            void* window = mmap(nullptr, n, PROT_READ, MAP_SHARED | MAP_POPULATE, descriptor,
                                static_cast<off_t>(size));
            if (window == MAP_FAILED) break;
            const bool added = EVP_DigestUpdate(context.get(), window, n) == 1;
            munmap(window, n);
            if (!added) return false;
            size += n;
        }
    }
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
