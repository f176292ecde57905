// An owned file descriptor, closed when it goes out of scope (the result of that close is not
// looked at).
#pragma once

#include <unistd.h>

#include <utility>

struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    explicit Descriptor(int owned) : fd(owned) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(); }

    void Reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool IsOpen() const { return fd >= 0; }
};
