#include "io/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

File OpenFile(const std::string& name, const char* mode) {
    return File(std::fopen(name.c_str(), mode));
}

OutputOpen OpenLockedOutput(const std::string& name, File& output) {
    const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) return OutputOpen::kFailed;
    // A character device (/dev/null, /dev/full) is everyone's: any number of runs may write to it
    // at once, and it is neither locked nor cut. Anything else is locked, and a regular file then
    // cut to empty.
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        close(descriptor);
        return OutputOpen::kFailed;
    }
    if (!S_ISCHR(status.st_mode)) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            close(descriptor);
            return OutputOpen::kLocked;
        }
        if (fstat(descriptor, &status) != 0 ||
            (S_ISREG(status.st_mode) && status.st_size > 0 && ftruncate(descriptor, 0) != 0)) {
            close(descriptor);
            return OutputOpen::kFailed;
        }
    }
    std::FILE* file = fdopen(descriptor, "wb");
    if (file == nullptr) {
        close(descriptor);
        return OutputOpen::kFailed;
    }
    output.reset(file);
    return OutputOpen::kOpened;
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
