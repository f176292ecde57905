// Owned stdio files, and the checked writes and close that the output needs.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// A stdio file that is closed when it goes out of scope; the result of that close is not looked
// at (CloseChecked is for the one close that matters).
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `name` with the stdio `mode`; an empty File when it cannot be opened.
File OpenFile(const std::string& name, const char* mode);

enum class OutputOpen {
    kOpened,  // created or opened, locked, and empty
    kFailed,  // it cannot be opened, or cut to empty
    kLocked,  // another run holds its lock: it was left as it was
};

// Opens the output `name` for writing, as "wb" would (created with mode 0666 less the umask when
// missing), but holding an exclusive lock on it for as long as it stays open: the file is opened
// without being truncated, locked with flock without waiting, and only then cut to empty (a file
// that cannot be cut, such as a pipe, is written as it is). A character device such as /dev/null,
// which other runs may write at the same time, is written without a lock. Where the file system
// takes no locks, the file is used without one. `output` is set only when the result is kOpened.
OutputOpen OpenLockedOutput(const std::string& name, File& output);

// Writes the n bytes at `bytes` as one item. False when the item was not stored, which includes
// every write of 0 bytes.
bool WriteItem(std::FILE* file, const unsigned char* bytes, std::size_t n);

// Flushes and closes `file`. False when any write to it failed, including writes that buffering
// held back until now (a full disk is often noticed only here).
bool CloseChecked(File file);

// Whether `file` is a regular file with a descriptor of its own, whose bytes can be written at any
// offset with positional writes. False for a pipe, a device, or a stream in memory.
bool IsRegularFile(std::FILE* file);
