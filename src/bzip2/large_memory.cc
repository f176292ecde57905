#include "bzip2/large_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace bzip2 {

namespace {

constexpr std::uintptr_t kHugePage = 2 << 20;

std::size_t PageRounded(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

void LargeFree::operator()(std::uint8_t* memory) const {
    if (memory != nullptr) munmap(memory, PageRounded(bytes));
}

LargeBytes MapLarge(std::size_t bytes) {
    const std::size_t size = PageRounded(bytes);
    if (size == 0) return LargeBytes(nullptr, LargeFree{});
    // Mapped with room to spare, so that its start can be put on a 2 MB boundary; what is spared
    // is given back at once.
    const std::size_t spare = size >= kHugePage ? kHugePage : 0;
    void* mapped = mmap(nullptr, size + spare, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return LargeBytes(nullptr, LargeFree{});
    auto* raw = static_cast<std::uint8_t*>(mapped);
    auto* start = raw;
    if (spare > 0) {
        const auto address = reinterpret_cast<std::uintptr_t>(raw);
        start = raw + ((kHugePage - address % kHugePage) % kHugePage);
        if (start > raw) munmap(raw, static_cast<std::size_t>(start - raw));
        const std::size_t after = static_cast<std::size_t>(raw + size + spare - (start + size));
        if (after > 0) munmap(start + size, after);
        // Only advice: where the system has no such pages, ordinary ones serve.
        madvise(start, size / kHugePage * kHugePage, MADV_HUGEPAGE);
    }
    return LargeBytes(start, LargeFree{bytes});
}

}  // namespace bzip2
