#include "io/file.h"

#include <sys/stat.h>

File OpenFile(const std::string& name, const char* mode) {
    return File(std::fopen(name.c_str(), mode));
}

bool WriteItem(std::FILE* file, const unsigned char* bytes, std::size_t n) {
    return std::fwrite(bytes, n, 1, file) == 1;
}

bool CloseChecked(File file) {
    std::FILE* raw = file.release();
    bool ok = std::fflush(raw) == 0;
    ok = std::ferror(raw) == 0 && ok;
    return std::fclose(raw) == 0 && ok;
}

bool IsRegularFile(std::FILE* file) {
    const int descriptor = fileno(file);
    struct stat status {};
    return descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}
