// The cache of decoded segments: a directory of entries (entry.h), named by the environment, kept
// within a size by removing the least recently used entries.
//
// VELMAROD_CACHE=DIR names the directory (created, mode 0700, when missing; its parent must
// exist; used only when it is this user's and no one else may write in it); VELMAROD_CACHE_MB=N, a whole number from 1, bounds the bytes of its entries (default
// kDefaultCacheMegabytes). An entry is "used" when it is looked up with success: its modification
// time is set to now, and the oldest go first. Whatever fails here (a directory that cannot be
// read or written, a full disk, an entry removed or replaced meanwhile) only means that the
// segment is decoded as without a cache: nothing here prints, and nothing fails a join.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "cache/digest.h"
#include "cache/entry.h"
#include "io/descriptor.h"

namespace cache {

inline constexpr std::uint64_t kDefaultCacheMegabytes = 2048;

struct Settings {
    std::string directory;  // empty: no cache
    std::uint64_t limitBytes = kDefaultCacheMegabytes << 20;
};

// The settings the environment gives (VELMAROD_CACHE, VELMAROD_CACHE_MB; a VELMAROD_CACHE_MB that
// is not a whole number from 1 is ignored). `directory` is empty when VELMAROD_CACHE is unset or
// empty.
Settings SettingsFromEnvironment();

// The cache directory of a run. It is opened for each look-up or entry written, and closed after,
// so that a run with a cache holds no more descriptors than one without, but while it reads or
// writes an entry.
struct Store {
    std::string directory;  // empty: no cache
    std::uint64_t limitBytes = 0;
};

// Takes the directory of `settings` (created, mode 0700, when missing) for `store`, where there is
// room in the address space for what a cache needs besides a join (RoomForCache). False when there
// is no cache, no room, or the directory cannot be opened; the run then goes on without one.
bool OpenStore(const Settings& settings, Store& store);

inline bool HasStore(const Store& store) { return !store.directory.empty(); }

// Opens the directory of `store`; an empty Descriptor when it cannot be.
Descriptor OpenDirectory(const Store& store);

// Whether the address space that a cache needs at most besides a join (its buffers and libcrypto)
// can be had now, under a limit such as ulimit -v or -d, with a wide margin: where it is tight, a
// run goes without a cache rather than leave its join less room than it would have had.
bool RoomForCache();

// A segment file as it was when its digest was taken, to tell whether it changed since.
struct SegmentKey {
    Digest digest{};
    std::uint64_t bytes = 0;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    struct timespec changed {};
};

enum class Lookup {
    kHit,        // its entry is good: `entry` holds it
    kMiss,       // no good entry (a bad one was removed): `key` says what to store it under
    kNotCached,  // no cache, not a regular file, or it could not be read whole for its digest
};

// Looks up the segment file open at `descriptor`: its digest is taken from its bytes (positional
// reads; the descriptor's offset is not moved), and its entry opened and checked (the trailer;
// every chunk too with `checkAll`). A damaged, cut or foreign entry is removed. A hit marks the
// entry used.
Lookup LookUp(const Store& store, int descriptor, bool checkAll, SegmentKey& key, Entry& entry);

// Removes the entry of `digest` (one that failed a check), when it is there.
void RemoveEntry(const Store& store, const Digest& digest);

// Whether the file at `descriptor` still is what `key` says (same file, size and times).
bool Unchanged(int descriptor, const SegmentKey& key);

// Starts the entry of the segment of `key`. False when it cannot be (no store, a segment larger
// than the cache may hold, the temporary not created).
bool BeginStoring(const Store& store, const SegmentKey& key, EntryWriter& writer);

// Completes the entry (FinishEntry) when the segment at `descriptor` is unchanged since `key` was
// taken, then keeps the cache within its limit (KeepWithinLimit). False when not stored.
bool FinishStoring(const Store& store, const SegmentKey& key, int descriptor, EntryWriter& writer,
                   std::uint64_t decodedBytes, std::uint64_t recordsBytes);

// Removes the least recently used entries until the entries of the directory take at most its
// limit, and temporaries left for more than a day by runs that ended on the way.
void KeepWithinLimit(const Store& store);

// Whether `name` is the name of an entry: 64 lowercase hexadecimal digits.
bool IsEntryName(const char* name);

}  // namespace cache
