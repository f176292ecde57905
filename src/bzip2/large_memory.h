// Memory for the decoder's large arrays, mapped on its own: on pages of 2 MB where the system
// offers them (its transparent huge pages), for the whole 2 MB extents inside it, and on ordinary
// pages for the rest, so that it never holds more than asked for. A fresh page costs a fault when
// it is first touched, and a fault can cost microseconds (more on a virtual machine): 2 MB pages
// take a 512th of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bzip2 {

struct LargeFree {
    std::size_t bytes = 0;
    void operator()(std::uint8_t* memory) const;
};

using LargeBytes = std::unique_ptr<std::uint8_t[], LargeFree>;

// `bytes` bytes of zeroed memory, or none when they cannot be had.
LargeBytes MapLarge(std::size_t bytes);

}  // namespace bzip2
