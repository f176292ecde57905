// An output file in memory, through fopencookie.
#include <stdexcept>

#include "fixture.h"

namespace fixture {

namespace {

ssize_t MemoryWrite(void* cookie, const char* data, std::size_t size) {
    auto& output = *static_cast<MemoryOutput*>(cookie);
    // A failed write stores nothing and says so with 0, as a write to a full disk does.
    ++output.writes;
    // Zero means that no write fails. Otherwise the write of that number and each later one fail:
    // with 3, two succeed.
    if (output.failingWrite != 0 && output.writes >= output.failingWrite) return 0;
    if (output.mode == MemoryOutput::Mode::kKeep) {
        // Writing past the end after a seek fills the gap with zero bytes; writing further back
        // overwrites in place without shortening.
        if (output.bytes.size() < output.position + size) {
            output.bytes.resize(output.position + size);
        }
        output.bytes.replace(output.position, size, data, size);
    }
    output.position += size;
    output.written += size;
    return static_cast<ssize_t>(size);
}

int MemorySeek(void* cookie, off64_t* offset, int whence) {
    auto& output = *static_cast<MemoryOutput*>(cookie);
    // Seeks relative to the current position or the end are refused.
    if (output.failingSeek || whence != SEEK_SET || *offset < 0) return -1;
    output.position = static_cast<std::size_t>(*offset);
    return 0;
}

}  // namespace

MemoryOutput::MemoryOutput(int failing, bool seekFails, Mode keeping)
    : failingWrite(failing), failingSeek(seekFails), mode(keeping) {
    cookie_io_functions_t functions{};
    functions.write = MemoryWrite;
    functions.seek = MemorySeek;
    // The stream keeps `this` as its cookie, so the object must stay at its address while the file
    // is open.
    file = fopencookie(this, "wb", functions);
    if (file == nullptr) throw std::runtime_error("fopencookie");
    // Unbuffered, so that writes reach MemoryWrite at once and the counters are current after each
    // fwrite.
    std::setvbuf(file, nullptr, _IONBF, 0);
}

MemoryOutput::~MemoryOutput() { std::fclose(file); }

}  // namespace fixture
