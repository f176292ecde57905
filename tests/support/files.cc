// Temporary directories and whole files.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "fixture.h"

namespace fixture {

// Gives tests real filesystem objects to work on: scratch directories, whole files, a bound socket
// and a pipe fed from a second thread. Setup that fails throws std::runtime_error, but ReadFile
// answers with an empty string and a pipe writer reports through its result. The pipe writer's
// constructor starts the thread, which polls for a reader and then writes. Finish raises the stop
// flag, joins and only then reads the outcome, so the join is what orders access to the plain
// bool.
TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmarod-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner rights come back first, since a directory stripped of them could not be emptied. The
    // error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path.string());
    // One item of the full size makes fwrite return 1 only for a complete write; for empty input
    // it would return 0, so that case skips the call.
    const bool written = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, file) == 1;
    // Closing flushes the buffer and can fail itself. It is tested first so that the file is
    // closed even after a failed write.
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
    std::string bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    std::vector<char> buffer(65536);
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
        bytes.append(buffer.data(), n);
    }
    std::fclose(file);
    return bytes;
}

int BindSocket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // Equality is refused too, because the terminating zero copied below needs a byte.
    if (name.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor < 0 ||
        bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind a socket at " + name);
    }
    return descriptor;
}

struct PipeWriter::State {
    std::filesystem::path path;
    std::string bytes;
    bool whole = false;  // every byte went into the pipe
    std::atomic<bool> stop{false};
    std::thread thread;
};

namespace {

// Opens the pipe for writing once a reader has it open, which a reader waiting in its own open
// counts as; -1 when none comes before `stop` or the deadline.
int OpenWhenRead(const std::filesystem::path& path, const std::atomic<bool>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        // Without a reader this fails at once with ENXIO, so the loop keeps checking `stop`; a
        // blocking open could leave Finish stuck in its join.
        const int descriptor = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (descriptor >= 0) {
            // Back to blocking mode, so that a full pipe makes write wait instead of failing with
            // EAGAIN, which would end the loop in WriteToPipe.
            fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
            return descriptor;
        }
        if (errno != ENXIO) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

void WriteToPipe(PipeWriter::State& state) {
    const int descriptor = OpenWhenRead(state.path, state.stop);
    if (descriptor < 0) return;
    std::size_t done = 0;
    while (done < state.bytes.size()) {
        const ssize_t n = write(descriptor, state.bytes.data() + done, state.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(descriptor);
    // Stays false when no reader came; with empty bytes, a reader's arrival alone makes it true.
    state.whole = done == state.bytes.size();
}

}  // namespace

PipeWriter::PipeWriter(std::filesystem::path path, std::string bytes)
    : state(std::make_unique<State>()) {
    std::signal(SIGPIPE, SIG_IGN);  // a write to a pipe without a reader fails instead
    state->path = std::move(path);
    state->bytes = std::move(bytes);
    // Started last, because the thread reads path and bytes at once.
    state->thread = std::thread(WriteToPipe, std::ref(*state));
}

PipeWriter::~PipeWriter() { Finish(); }

bool PipeWriter::Finish() {
    state->stop = true;
    // After a first Finish the thread is no longer joinable, so the destructor's call just
    // returns.
    if (state->thread.joinable()) state->thread.join();
    return state->whole;
}

int OpenDescriptorCount() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    // Counts "." and ".." as well, a constant surplus that cancels out between two calls.
    int count = 0;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    return count;
}

}  // namespace fixture
