// Preloaded into velmarod (LD_PRELOAD) by the fault tests, to make a segment file vanish while the
// tool runs: with VELMAROD_VANISH="K:NAME" in the environment, the file NAME is removed just before
// the K-th fopen of NAME (counted from 1), so that this open fails as it would if another process
// had removed the file since the open before. Only this library reads the variable; the tool
// itself reads no environment.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

using Fopen = FILE* (*)(const char*, const char*);

void BeforeOpen(const char* name) {
    static const char* const setting = getenv("VELMAROD_VANISH");
    static long opens = 0;
    if (setting == nullptr || name == nullptr) return;
    char* rest = nullptr;
    const long k = strtol(setting, &rest, 10);
    if (*rest != ':' || strcmp(rest + 1, name) != 0) return;
    if (++opens == k) unlink(name);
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
