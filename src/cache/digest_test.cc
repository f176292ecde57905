// The digests that name the cache's entries: a file's digest is that of its bytes, however they
// fall into reads, and a file cut short while it is read only ends the read.
#include "cache/digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "io/descriptor.h"

namespace {

constexpr std::size_t kRoom = 4096;

std::vector<unsigned char> Bytes(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + i / 7);
    return bytes;
}

TEST(CacheDigest, OfAFileIsOfItsBytes) {
    const fixture::TempDir dir;
    std::vector<unsigned char> buffer(kRoom);
    // "" is the SHA-256 everyone knows; the others fall short of, on and past the pieces read.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, kRoom - 1, kRoom, kRoom + 1,
                                3 * kRoom + 17, std::size_t{1} << 20}) {
        SCOPED_TRACE(n);
        const std::vector<unsigned char> bytes = Bytes(n);
        const std::string path = (dir.path / "file").string();
        fixture::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        const Descriptor file(open(path.c_str(), O_RDONLY));
        ASSERT_TRUE(file.IsOpen());
        cache::Digest ofFile{};
        cache::Digest ofBytes{};
        std::uint64_t size = 0;
        ASSERT_TRUE(cache::DigestOfFile(file.fd, buffer.data(), buffer.size(), ofFile, size));
        ASSERT_TRUE(cache::DigestOf(bytes.data(), n, ofBytes));
        EXPECT_EQ(size, n);
        EXPECT_EQ(cache::HexOf(ofFile), cache::HexOf(ofBytes));
        if (n == 0) {
            EXPECT_EQ(cache::HexOf(ofFile),
                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        }
    }
}

// A segment written anew under its name (cut to nothing, then written) while a join digests it:
// the digest ends where the file then ends, and the process goes on (a mapping of the file would
// end it with SIGBUS at a page beyond the new end).
TEST(CacheDigest, AFileCutShortWhileItIsRead) {
    const fixture::TempDir dir;
    const std::string path = (dir.path / "file").string();
    const std::vector<unsigned char> bytes = Bytes(std::size_t{4} << 20);
    fixture::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    const Descriptor reading(open(path.c_str(), O_RDONLY));
    const Descriptor writing(open(path.c_str(), O_WRONLY));
    ASSERT_TRUE(reading.IsOpen() && writing.IsOpen());
    std::atomic<bool> done{false};
    std::thread cutter([&] {
        while (!done.load()) {
            if (ftruncate(writing.fd, 0) != 0) break;
            if (pwrite(writing.fd, bytes.data(), bytes.size(), 0) < 0) break;
        }
    });
    std::vector<unsigned char> buffer(256 << 10);
    for (int round = 0; round < 50; ++round) {
        cache::Digest digest{};
        std::uint64_t size = 0;
        cache::DigestOfFile(reading.fd, buffer.data(), buffer.size(), digest, size);
        EXPECT_LE(size, bytes.size());
    }
    done = true;
    cutter.join();
}

}  // namespace
