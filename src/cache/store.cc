/*
 * Keeps decoded segments as entries in one directory, each named by the hexadecimal digest of its
 * segment file's bytes. LookUp puts that digest and the file's identity into a SegmentKey; after a
 * miss the same key goes to BeginStoring and then to FinishStoring, which first checks that the
 * segment still matches it. A Store holds just a path and a limit, so the functions that need the
 * directory open and check it anew, and other runs may add or remove entries in between.
 */
#include "cache/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace cache {
namespace {

// A temporary older than this was left by a run that ended on the way.
constexpr time_t kStaleTemporarySeconds = 24 * 60 * 60;

std::unique_ptr<unsigned char[]> ChunkBuffer() {
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kChunkBytes]);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Settings SettingsFromEnvironment() {
    Settings settings;
    if (const char* directory = std::getenv("VELMAROD_CACHE"); directory != nullptr) {
        settings.directory = directory;
    }
    if (const char* megabytes = std::getenv("VELMAROD_CACHE_MB"); megabytes != nullptr) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(megabytes, &end, 10);
        // strtoull itself takes leading blanks and signs, and turns "-5" into a huge number, so
        // the first character must be a digit. That also refuses an empty value.
        const bool whole = *megabytes >= '0' && *megabytes <= '9' && *end == '\0' && errno == 0;
        // The upper bound keeps the shift by 20 from losing high bits; "300" becomes 314572800
        // bytes.
        if (whole && value >= 1 && value <= (UINT64_MAX >> 20)) {
            settings.limitBytes = static_cast<std::uint64_t>(value) << 20;
        }
    }
    return settings;
}

bool RoomForCache() {
    constexpr std::size_t kRoom = 64 << 20;
    void* room = mmap(nullptr, kRoom, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, kRoom);
    return true;
}

// Opens the directory `path` when it can be trusted with entries: a directory of this user that
// no one else may write in. Anyone who could put a file there could have a join give their bytes
// for a segment (a checksum proves an entry whole, not whose it is).
Descriptor OpenTrusted(const char* path) {
    Descriptor directory(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    // Owner and mode are read through the open descriptor, so they belong to the directory then
    // used, even if the path is renamed meanwhile. Mode 0755 passes; 0775 does not, since 0775 &
    // 0022 leaves 0020.
    if (directory.IsOpen() && (fstat(directory.fd, &status) != 0 || status.st_uid != geteuid() ||
                               (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        directory.Reset();
    }
    return directory;
}

Descriptor OpenDirectory(const Store& store) {
    if (!HasStore(store)) return Descriptor();
    return OpenTrusted(store.directory.c_str());
}

bool OpenStore(const Settings& settings, Store& store) {
    // Cleared first, so that HasStore is false after every failing return.
    store = Store{};
    if (settings.directory.empty() || !RoomForCache()) return false;
    const char* path = settings.directory.c_str();
    Descriptor directory = OpenTrusted(path);
    // Made here, or by a run that made it at the same time.
    if (!directory.IsOpen() && errno == ENOENT && (mkdir(path, 0700) == 0 || errno == EEXIST)) {
        directory = OpenTrusted(path);
    }
    if (!directory.IsOpen()) return false;
    store.directory = settings.directory;
    store.limitBytes = settings.limitBytes;
    return true;
}

Lookup LookUp(const Store& store, int descriptor, bool checkAll, SegmentKey& key, Entry& entry) {
    struct stat status {};
    if (!HasStore(store) || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return Lookup::kNotCached;
    }
    const auto buffer = ChunkBuffer();
    // A byte count other than the size from fstat means that the file grew or shrank while it was
    // read, so the digest cannot stand for it.
    if (buffer == nullptr ||
        !DigestOfFile(descriptor, buffer.get(), kChunkBytes, key.digest, key.bytes) ||
        key.bytes != static_cast<std::uint64_t>(status.st_size)) {
        return Lookup::kNotCached;
    }
    // These come from the fstat made before the digest was taken, so a change during the reading
    // shows later in Unchanged.
    key.device = status.st_dev;
    key.inode = status.st_ino;
    key.modified = status.st_mtim;
    key.changed = status.st_ctim;
    const Descriptor directory = OpenDirectory(store);
    if (!directory.IsOpen()) return Lookup::kNotCached;
    switch (OpenEntry(directory.fd, key.digest, key.bytes, entry)) {
        case EntryOpen::kOpened:
            if (!checkAll || CheckAllChunks(entry, buffer.get())) {
                // Used now: the least recently used go first. (Not ours to touch: it stays.)
                futimens(entry.file.fd, nullptr);
                return Lookup::kHit;
            }
            // A chunk that fails its check makes the entry as bad as one that OpenEntry refused.
            [[fallthrough]];
        case EntryOpen::kBad:
            unlinkat(directory.fd, HexOf(key.digest).c_str(), 0);
            break;
        case EntryOpen::kAbsent:
            break;
    }
    entry = Entry{};
    return Lookup::kMiss;
}

void RemoveEntry(const Store& store, const Digest& digest) {
    const Descriptor directory = OpenDirectory(store);
    if (directory.IsOpen()) unlinkat(directory.fd, HexOf(digest).c_str(), 0);
}

bool Unchanged(int descriptor, const SegmentKey& key) {
    struct stat status {};
    // The change time also shows a rewrite after which the modification time was set back.
    return fstat(descriptor, &status) == 0 && status.st_dev == key.device &&
           status.st_ino == key.inode && static_cast<std::uint64_t>(status.st_size) == key.bytes &&
           SameTime(status.st_mtim, key.modified) && SameTime(status.st_ctim, key.changed);
}

bool BeginStoring(const Store& store, const SegmentKey& key, EntryWriter& writer) {
    // A segment's decompressed bytes are at least as many as its compressed ones, nearly always.
    if (!HasStore(store) || key.bytes > store.limitBytes) return false;
    Descriptor directory = OpenDirectory(store);
    return directory.IsOpen() && BeginEntry(writer, std::move(directory), key.digest, key.bytes);
}

bool FinishStoring(const Store& store, const SegmentKey& key, int descriptor, EntryWriter& writer,
                   std::uint64_t decodedBytes, std::uint64_t recordsBytes) {
    const auto buffer = ChunkBuffer();
    // Checked before FinishEntry, so that bytes decoded from a changed file are not stored under
    // the old digest. An entry larger than the whole limit is given up too, as KeepWithinLimit
    // would have to remove it again.
    if (buffer == nullptr || !Unchanged(descriptor, key) || decodedBytes > store.limitBytes) {
        AbandonEntry(writer);
        return false;
    }
    if (!FinishEntry(writer, decodedBytes, recordsBytes, buffer.get())) return false;
    KeepWithinLimit(store);
    return true;
}

bool IsEntryName(const char* name) {
    std::size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        const char c = name[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return n == 2 * kDigestBytes;
}

void KeepWithinLimit(const Store& store) {
    const Descriptor directory = OpenDirectory(store);
    if (!directory.IsOpen()) return;
    // closedir closes the descriptor given to fdopendir, while the unlinkat calls after it still
    // need directory.fd, hence a second one.
    const int listed = openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* dir = fdopendir(listed);
    if (dir == nullptr) {
        close(listed);
        return;
    }
    struct Found {
        std::string name;
        struct timespec used;
        std::uint64_t bytes;
    };
    std::vector<Found> entries;
    std::uint64_t total = 0;
    const time_t now = std::time(nullptr);
    while (const dirent* item = readdir(dir)) {
        struct stat status {};
        // Links are not followed, so a link is no regular file and is passed over, as are "." and
        // ".."; none of them is counted or removed here.
        if (fstatat(directory.fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        const auto bytes = static_cast<std::uint64_t>(status.st_size);
        if (IsEntryName(item->d_name)) {
            entries.push_back({item->d_name, status.st_mtim, bytes});
            total += bytes;
        } else if (item->d_name[0] == '.' && now - status.st_mtim.tv_sec > kStaleTemporarySeconds) {
            unlinkat(directory.fd, item->d_name, 0);
        }
    }
    closedir(dir);
    if (total <= store.limitBytes) return;
    std::sort(entries.begin(), entries.end(), [](const Found& a, const Found& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                              : a.used.tv_nsec < b.used.tv_nsec;
    });
    for (const Found& found : entries) {
        if (total <= store.limitBytes) break;
        // An entry that another run removed meanwhile takes no room, so it is subtracted as well.
        // After any other failure the total stays, and a later entry goes instead. With a limit of
        // 100 and three entries of 40, removing the oldest brings 120 to 80 and ends the loop.
        if (unlinkat(directory.fd, found.name.c_str(), 0) == 0 || errno == ENOENT) {
            total -= found.bytes;
        }
    }
}

}  // namespace cache
