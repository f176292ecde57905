// Preloaded into velmarod (LD_PRELOAD) by the fault tests, to make faults happen while the tool
// runs. Each is chosen by its own variable in the environment:
//
//   VELMAROD_VANISH="K:NAME"       the file NAME is removed just before the K-th fopen of NAME
//                                  (counted from 1), so that this open fails as it would if another
//                                  process had removed the file since the open before;
//   VELMAROD_FAIL_BZREADOPEN="K"   the K-th call of BZ2_bzReadOpen (counted from 1, whatever the
//                                  file) fails as when libbzip2 cannot have the memory for its
//                                  handle: no handle, BZ_MEM_ERROR.
//
// Only this library reads these variables; the tool itself reads no environment. Interposing
// BZ2_bzReadOpen works because the tool links libbzip2 dynamically.
#include <bzlib.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

using Fopen = FILE* (*)(const char*, const char*);
using BzReadOpen = BZFILE* (*)(int*, FILE*, int, int, void*, int);

void BeforeOpen(const char* name) {
    static const char* const setting = getenv("VELMAROD_VANISH");
    static long opens = 0;
    if (setting == nullptr || name == nullptr) return;
    char* rest = nullptr;
    const long k = strtol(setting, &rest, 10);
    if (*rest != ':' || strcmp(rest + 1, name) != 0) return;
    if (++opens == k) unlink(name);
}

// Whether this call of BZ2_bzReadOpen is the one chosen to fail.
bool ReadOpenFails() {
    static const char* const setting = getenv("VELMAROD_FAIL_BZREADOPEN");
    static long calls = 0;
    if (setting == nullptr) return false;
    return ++calls == strtol(setting, nullptr, 10);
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
