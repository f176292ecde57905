// Preloaded into velmarod (LD_PRELOAD) by the fault tests, to make faults happen while the tool
// runs. Each is chosen by its own variable in the environment:
//
//   VELMAROD_VANISH="K:OPENED:REMOVED"  the file REMOVED is removed just before the K-th fopen of
//                                       OPENED (counted from 1, whether the open succeeds or
//                                       not): with REMOVED = OPENED that open fails as it would if
//                                       another process had removed the file since the open
//                                       before; with another file, REMOVED vanishes at a moment
//                                       that OPENED's opens mark;
//   VELMAROD_VANISH="K:NAME"            the same as "K:NAME:NAME";
//   VELMAROD_FAIL_BZREADOPEN="K[,K...]" the K-th calls of BZ2_bzReadOpen (counted from 1, whatever
//                                       the file) fail as when libbzip2 cannot have the memory
//                                       for its handle: no handle, BZ_MEM_ERROR;
//   VELMAROD_FAIL_THREAD="K[,K...]"     the K-th calls of pthread_create fail with EAGAIN, as at
//                                       the limit of processes of a user;
//   VELMAROD_FAIL_FTRUNCATE="K[,K...]"  the K-th calls of ftruncate fail with EIO;
//   VELMAROD_KILL_AT_WRITE="K"          the process is killed (SIGKILL) at the K-th call of fwrite,
//                                       write, pwrite or pwrite64 to a descriptor above 2, before
//                                       it writes: a run ended by the system in the middle of its
//                                       output.
//
// Names are compared byte for byte with the name that the tool passes to fopen, and must not
// contain ':'. The tool reads none of these variables. Interposing BZ2_bzReadOpen works because
// the tool links libbzip2 dynamically.
#include <bzlib.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace {

using Fopen = FILE* (*)(const char*, const char*);
using BzReadOpen = BZFILE* (*)(int*, FILE*, int, int, void*, int);

// Removes the chosen file when `name` is opened for the chosen time.
void BeforeOpen(const char* name) {
    static const char* const setting = getenv("VELMAROD_VANISH");
    static long opens = 0;
    if (setting == nullptr || name == nullptr) return;
    char* rest = nullptr;
    const long k = strtol(setting, &rest, 10);
    if (*rest != ':') return;
    const char* opened = rest + 1;
    const char* separator = strchr(opened, ':');
    const size_t openedLength =
        separator ? static_cast<size_t>(separator - opened) : strlen(opened);
    if (strlen(name) != openedLength || strncmp(name, opened, openedLength) != 0) return;
    if (++opens == k) unlink(separator ? separator + 1 : name);
}

// Whether this call (counted in `calls`) is one of those that the list in the variable `name`
// chooses to fail.
bool CallFails(const char* name, std::atomic<long>& calls) {
    const char* const setting = getenv(name);
    if (setting == nullptr) return false;
    const long call = ++calls;
    for (const char* at = setting; *at != '\0';) {
        char* end = nullptr;
        const long k = strtol(at, &end, 10);
        if (end == at) return false;
        if (k == call) return true;
        at = *end == ',' ? end + 1 : end;
    }
    return false;
}

bool ReadOpenFails() {
    static std::atomic<long> calls{0};
    return CallFails("VELMAROD_FAIL_BZREADOPEN", calls);
}

}  // namespace

extern "C" FILE* fopen(const char* name, const char* mode) {
    static const auto real = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, "fopen"));
    BeforeOpen(name);
    return real(name, mode);
}

extern "C" FILE* fopen64(const char* name, const char* mode) {
    static const auto real = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, "fopen64"));
    BeforeOpen(name);
    return real(name, mode);
}

extern "C" BZFILE* BZ2_bzReadOpen(int* bzerror, FILE* file, int verbosity, int small, void* unused,
                                  int nUnused) {
    static const auto real = reinterpret_cast<BzReadOpen>(dlsym(RTLD_NEXT, "BZ2_bzReadOpen"));
    if (ReadOpenFails()) {
        if (bzerror != nullptr) *bzerror = BZ_MEM_ERROR;
        return nullptr;
    }
    return real(bzerror, file, verbosity, small, unused, nUnused);
}

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using Truncate = int (*)(int, off_t);

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    static const auto real = reinterpret_cast<ThreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    static std::atomic<long> calls{0};
    if (CallFails("VELMAROD_FAIL_THREAD", calls)) return EAGAIN;
    return real(thread, attributes, start, argument);
}

namespace {

bool TruncateFails() {
    static std::atomic<long> calls{0};
    return CallFails("VELMAROD_FAIL_FTRUNCATE", calls);
}

}  // namespace

extern "C" int ftruncate(int descriptor, off_t length) {
    static const auto real = reinterpret_cast<Truncate>(dlsym(RTLD_NEXT, "ftruncate"));
    if (TruncateFails()) {
        errno = EIO;
        return -1;
    }
    return real(descriptor, length);
}

extern "C" int ftruncate64(int descriptor, off_t length) {
    static const auto real = reinterpret_cast<Truncate>(dlsym(RTLD_NEXT, "ftruncate64"));
    if (TruncateFails()) {
        errno = EIO;
        return -1;
    }
    return real(descriptor, length);
}

namespace {

// Kills the process when this write to `descriptor` is the chosen one.
void BeforeWrite(int descriptor) {
    static std::atomic<long> calls{0};
    if (descriptor > 2 && CallFails("VELMAROD_KILL_AT_WRITE", calls)) raise(SIGKILL);
}

}  // namespace

using Write = ssize_t (*)(int, const void*, size_t);
using StreamWrite = size_t (*)(const void*, size_t, size_t, FILE*);

extern "C" size_t fwrite(const void* bytes, size_t size, size_t count, FILE* stream) {
    static const auto real = reinterpret_cast<StreamWrite>(dlsym(RTLD_NEXT, "fwrite"));
    BeforeWrite(fileno(stream));
    return real(bytes, size, count, stream);
}
using PositionalWrite = ssize_t (*)(int, const void*, size_t, off_t);

extern "C" ssize_t write(int descriptor, const void* bytes, size_t n) {
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    BeforeWrite(descriptor);
    return real(descriptor, bytes, n);
}

extern "C" ssize_t pwrite(int descriptor, const void* bytes, size_t n, off_t offset) {
    static const auto real = reinterpret_cast<PositionalWrite>(dlsym(RTLD_NEXT, "pwrite"));
    BeforeWrite(descriptor);
    return real(descriptor, bytes, n, offset);
}

extern "C" ssize_t pwrite64(int descriptor, const void* bytes, size_t n, off_t offset) {
    static const auto real = reinterpret_cast<PositionalWrite>(dlsym(RTLD_NEXT, "pwrite64"));
    BeforeWrite(descriptor);
    return real(descriptor, bytes, n, offset);
}
