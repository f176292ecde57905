/*
 * Exercises the segment cache on real files: the fixture helpers make bzip2 segments, WarmSegment
 * stores them, and LookUp shows whether they are found again after being spoiled, aged or pushed
 * out by the limit. CacheFixture holds what these steps share: a temporary directory, the store
 * inside it and one chunk buffer for both warming and reading. A look-up changes the cache it
 * inspects, since a hit renews the entry's time and a bad entry is removed, so the order of steps
 * inside a test matters.
 */
#include "cache/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "io/descriptor.h"
#include "warm/warm.h"

namespace {

namespace fs = std::filesystem;

// A cache in a directory of its own, and segment files beside it.
struct CacheFixture {
    fixture::TempDir dir;
    cache::Store store;
    std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(cache::kChunkBytes);

    CacheFixture() {
        cache::Settings settings;
        // This directory does not exist yet, so OpenStore makes it. The limit stays at the default
        // of 2048 MB, far above what the tests write, so warming removes nothing by itself.
        settings.directory = (dir.path / "cache").string();
        EXPECT_TRUE(cache::OpenStore(settings, store));
    }
    fs::path Cache() const { return store.directory; }
    // A typical segment file `name` holding `content` (one stream unless given compressed).
    std::string Segment(const std::string& name, const std::string& compressed) {
        const std::string path = (dir.path / name).string();
        fixture::WriteFile(path, compressed);
        return path;
    }
    std::string TypicalSegment(const std::string& name, int number, std::size_t imageBytes) {
        return Segment(name,
                       fixture::Compress(
                           fixture::Header(fixture::TypicalRecords(number, 4, 2)) +
                           fixture::Pseudorandom(imageBytes, static_cast<std::uint32_t>(number))));
    }
    cache::Lookup LookUp(const std::string& path, bool checkAll, cache::SegmentKey& key,
                         cache::Entry& entry) {
        // A path that cannot be opened ends as kNotCached, since fstat fails on its descriptor.
        // The segment is closed on return; a found entry can still be read, as it has a file of
        // its own.
        const Descriptor segment(open(path.c_str(), O_RDONLY));
        return cache::LookUp(store, segment.fd, checkAll, key, entry);
    }
    cache::Lookup LookUp(const std::string& path, bool checkAll = true) {
        cache::SegmentKey key;
        cache::Entry entry;
        return LookUp(path, checkAll, key, entry);
    }
    std::string EntryOf(const std::string& path) {
        cache::SegmentKey key;
        cache::Entry entry;
        // The key is filled before the entry is opened, so the path is right after a miss too. The
        // look-up has its usual effects: it marks a good entry used and removes one that OpenEntry
        // finds bad.
        LookUp(path, false, key, entry);
        return (Cache() / cache::HexOf(key.digest)).string();
    }
    // The names in the cache directory.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(Cache())) {
            names.push_back(item.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A segment stored once is found by the digest of its bytes, with its bytes and stream ends as
// decoded, under exactly its 64 hexadecimal digits, mode 0600, no temporary left.
TEST(Cache, StoresAndFindsASegment) {
    CacheFixture f;
    const std::string content =
        fixture::Header(fixture::TypicalRecords(2, 4, 2)) + fixture::Pseudorandom(700000, 2);
    const std::string path = f.Segment("a002.bz2", fixture::CompressPieces(content, {300000}));
    EXPECT_EQ(f.LookUp(path), cache::Lookup::kMiss);
    ASSERT_EQ(WarmSegment(f.store, path, f.buffer.get()), WarmEnd::kCached);
    cache::SegmentKey key;
    cache::Entry entry;
    ASSERT_EQ(f.LookUp(path, true, key, entry), cache::Lookup::kHit);
    // The list must hold this one name, so a temporary left behind would fail here.
    EXPECT_EQ(f.Names(), std::vector<std::string>{cache::HexOf(key.digest)});
    EXPECT_EQ(cache::HexOf(key.digest).size(), 64u);
    struct stat status {};
    ASSERT_EQ(stat(f.EntryOf(path).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(entry.facts.decodedBytes, content.size());
    ASSERT_EQ(entry.facts.streams.size(), 2u);
    EXPECT_EQ(entry.facts.streams[0].decoded, 300000u);
    // Positions count from the start of the file, so the last stream's compressed end equals the
    // file's whole size.
    EXPECT_EQ(entry.facts.streams[1].compressed, key.bytes);
    EXPECT_EQ(entry.facts.recordsBytes, fixture::Header(fixture::TypicalRecords(2, 4, 2)).size());
    std::string bytes;
    for (std::size_t i = 0; i < entry.facts.chunks.size(); ++i) {
        std::size_t n = 0;
        ASSERT_TRUE(cache::ReadChunk(entry, i, f.buffer.get(), n));
        bytes.append(reinterpret_cast<const char*>(f.buffer.get()), n);
    }
    EXPECT_EQ(bytes, content);
}

// An entry that is not what it should be is never used: it counts as a miss, and is removed,
// but for one that is merely unreadable, which is left to its owner.
TEST(Cache, NeverUsesAnEntryThatIsNotWhole) {
    struct Case {
        const char* name;
        // Gets the paths of the entry to spoil and of another segment's whole entry.
        std::function<void(const std::string& entry, const std::string& other)> spoil;
        bool removed;
    };
    // Flips one bit of the byte that lies fromEnd bytes before the end; 1 means the last byte.
    // Flipping, unlike writing a fixed value, is sure to change it.
    const auto flipAt = [](const std::string& entry, long fromEnd) {
        const Descriptor file(open(entry.c_str(), O_RDWR));
        const off_t at = lseek(file.fd, 0, SEEK_END) - fromEnd;
        unsigned char byte = 0;
        ASSERT_EQ(pread(file.fd, &byte, 1, at), 1);
        byte ^= 0x10;
        ASSERT_EQ(pwrite(file.fd, &byte, 1, at), 1);
    };
    const Case cases[] = {
        {"a byte of its data changed",
         [&](const std::string& e, const std::string&) {
             // The distance from the end is the size less 10, which is offset 10 of the file,
             // among the decoded bytes.
             flipAt(e, static_cast<long>(fs::file_size(e) - 10));
         },
         true},
        {"a byte of its trailer changed",
         [&](const std::string& e, const std::string&) { flipAt(e, 40); }, true},
        {"its length changed", [&](const std::string& e, const std::string&) { flipAt(e, 1); },
         true},
        {"cut by a byte",
         [](const std::string& e, const std::string&) { fs::resize_file(e, fs::file_size(e) - 1); },
         true},
        {"cut to half",
         [](const std::string& e, const std::string&) { fs::resize_file(e, fs::file_size(e) / 2); },
         true},
        {"empty", [](const std::string& e, const std::string&) { fs::resize_file(e, 0); }, true},
        {"another segment's entry under its name",
         [](const std::string& e, const std::string& o) { fs::rename(o, e); }, true},
        {"a link to another segment's entry",
         [](const std::string& e, const std::string& o) {
             fs::remove(e);
             fs::create_symlink(o, e);
         },
         true},
        {"a link to its own entry",
         [](const std::string& e, const std::string&) {
             // The bytes behind this link are whole and belong to the right digest; it must be a
             // miss all the same, so the link itself is what is refused.
             fs::rename(e, e + ".real");
             fs::create_symlink(e + ".real", e);
         },
         true},
        {"a named pipe",
         [](const std::string& e, const std::string&) {
             // A plain open for reading waits on a pipe until a writer comes, so this case would
             // hang if the look-up opened it that way.
             fs::remove(e);
             ASSERT_EQ(mkfifo(e.c_str(), 0600), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheFixture f;
        const std::string path = f.TypicalSegment("a001.bz2", 1, 100000);
        const std::string other = f.TypicalSegment("a002.bz2", 2, 1000);
        ASSERT_EQ(WarmSegment(f.store, path, f.buffer.get()), WarmEnd::kCached);
        ASSERT_EQ(WarmSegment(f.store, other, f.buffer.get()), WarmEnd::kCached);
        // Taken before the spoiling: EntryOf looks the segment up, and would itself remove an
        // entry that OpenEntry finds bad.
        const std::string entry = f.EntryOf(path);
        c.spoil(entry, f.EntryOf(other));
        EXPECT_EQ(f.LookUp(path), cache::Lookup::kMiss);
        EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !c.removed);
        // Warmed again, it is whole once more.
        EXPECT_EQ(WarmSegment(f.store, path, f.buffer.get()), WarmEnd::kCached);
        EXPECT_EQ(f.LookUp(path), cache::Lookup::kHit);
    }
}

// Without the check of every chunk, a look-up trusts the trailer; the chunk that changed fails
// when it is read.
TEST(Cache, ChecksEachChunkAsItIsRead) {
    CacheFixture f;
    // With the header in front, the decoded bytes exceed three chunks, so chunk 2 is a full one.
    const std::string path = f.TypicalSegment("a001.bz2", 1, 3 * cache::kChunkBytes);
    ASSERT_EQ(WarmSegment(f.store, path, f.buffer.get()), WarmEnd::kCached);
    {
        const Descriptor file(open(f.EntryOf(path).c_str(), O_RDWR));
        const unsigned char zero = 0xA5;
        // The sixth byte of chunk 2, counted from 0; chunks 0 and 1 stay as they were. The block
        // closes the file before the look-ups.
        ASSERT_EQ(pwrite(file.fd, &zero, 1, 2 * cache::kChunkBytes + 5), 1);
    }
    cache::SegmentKey key;
    cache::Entry entry;
    ASSERT_EQ(f.LookUp(path, false, key, entry), cache::Lookup::kHit);
    std::size_t n = 0;
    EXPECT_TRUE(cache::ReadChunk(entry, 0, f.buffer.get(), n));
    EXPECT_FALSE(cache::ReadChunk(entry, 2, f.buffer.get(), n));
    // The full check meets the same chunk and so turns the hit into a miss; the entry is removed
    // with it.
    EXPECT_EQ(f.LookUp(path, true), cache::Lookup::kMiss);
}

// The least recently used entries go first when the cache would grow beyond its limit; a hit
// counts as a use; temporaries left for more than a day are removed, others are not.
TEST(Cache, KeepsWithinItsLimitByRemovingTheLeastRecentlyUsed) {
    CacheFixture f;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(f.TypicalSegment("a00" + std::to_string(i + 1) + ".bz2", i + 1, 300000));
        ASSERT_EQ(WarmSegment(f.store, paths.back(), f.buffer.get()), WarmEnd::kCached);
        // Each one used a minute after the one before.
        const struct timespec times[2] = {{1000000 + 60 * i, 0}, {1000000 + 60 * i, 0}};
        // Set after EntryOf, whose look-up marks the entry used now; arguments are evaluated
        // before utimensat runs. The times are 1000000, 1000060, 1000120 and 1000180, all long
        // past.
        ASSERT_EQ(utimensat(AT_FDCWD, f.EntryOf(paths.back()).c_str(), times, 0), 0);
    }
    ASSERT_EQ(f.LookUp(paths[0]), cache::Lookup::kHit);  // now the most recently used
    const fs::path stale = f.Cache() / ".stale";
    const fs::path fresh = f.Cache() / ".fresh";
    fixture::WriteFile(stale, "x");
    fixture::WriteFile(fresh, "x");
    // 1000 seconds after the epoch is far more than a day ago, while .fresh keeps the time at
    // which it was just written.
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    const std::uint64_t entryBytes = fs::file_size(f.EntryOf(paths[0]));
    cache::Store small = f.store;
    // Room for two and a half entries of nearly equal size E. Four take 4 E; removing paths[1]
    // leaves 3 E, still above 2.5 E; removing paths[2] leaves 2 E, and the loop stops, so paths[3]
    // and the renewed paths[0] remain.
    small.limitBytes = 2 * entryBytes + entryBytes / 2;
    cache::KeepWithinLimit(small);
    EXPECT_EQ(f.LookUp(paths[0]), cache::Lookup::kHit);
    EXPECT_EQ(f.LookUp(paths[1]), cache::Lookup::kMiss);
    EXPECT_EQ(f.LookUp(paths[2]), cache::Lookup::kMiss);
    EXPECT_EQ(f.LookUp(paths[3]), cache::Lookup::kHit);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
}

// Only what decodes cleanly to its file's end, with its header records inside its first stream,
// is stored; what our decoder refuses is decoded by libbzip2.
TEST(Cache, WarmsOnlySegmentsThatDecodeCleanly) {
    const std::string header = fixture::Header(fixture::TypicalRecords(1, 4, 2));
    const std::string good = fixture::Compress(header + fixture::Pseudorandom(5000, 1));
    fixture::HandMadeBlock randomised;
    randomised.bytes = fixture::FirstStage(fixture::Pseudorandom(400, 9));
    randomised.randomised = true;
    const fixture::BlockLayout refused = fixture::HandMadeStream({randomised});
    std::string damaged = good;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
    struct Case {
        const char* name;
        std::string compressed;  // empty: no file; "fifo": a named pipe
        WarmEnd end;
    };
    // Two of the header cases differ in where the first stream is cut. At half the header, the
    // records run on into the second stream; at header.size(), they all fit but nothing follows
    // them in the first stream, and that is refused too.
    const Case cases[] = {
        {"a typical segment", good, WarmEnd::kCached},
        {"a stream that our decoder refuses", good + refused.file, WarmEnd::kCached},
        {"cut short", good.substr(0, good.size() - 3), WarmEnd::kNotClean},
        {"damaged", damaged, WarmEnd::kNotClean},
        {"zero bytes behind its stream", good + std::string(4, '\0'), WarmEnd::kNotClean},
        {"an empty file", "", WarmEnd::kNotClean},
        {"its header records in two streams",
         fixture::CompressPieces(header + "image bytes", {header.size() / 2}),
         WarmEnd::kHeaderBeyondStream},
        {"its header records ending its first stream",
         fixture::CompressPieces(header + "image bytes", {header.size()}),
         WarmEnd::kHeaderBeyondStream},
        {"no closing record", fixture::Compress(fixture::Record(0, std::string(13, 'x'))),
         WarmEnd::kHeaderBeyondStream},
        {"a named pipe", "fifo", WarmEnd::kNotRegular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheFixture f;
        const std::string path = (f.dir.path / "s001.bz2").string();
        // An empty string writes a file of no bytes, which opens but holds no stream. The file
        // that is missing altogether is tried after the loop.
        if (c.compressed == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            fixture::WriteFile(path, c.compressed);
        }
        EXPECT_EQ(WarmSegment(f.store, path, f.buffer.get()), c.end);
        // A segment that is not stored must leave nothing behind, neither an entry nor a
        // temporary.
        EXPECT_EQ(f.Names().size(), c.end == WarmEnd::kCached ? 1u : 0u);
    }
    CacheFixture f;
    EXPECT_EQ(WarmSegment(f.store, (f.dir.path / "none").string(), f.buffer.get()),
              WarmEnd::kNotOpened);
    // What libbzip2 made of the refused stream is what the entry holds.
    const std::string path = f.Segment("r001.bz2", good + refused.file);
    ASSERT_EQ(WarmSegment(f.store, path, f.buffer.get()), WarmEnd::kCached);
    cache::SegmentKey key;
    cache::Entry entry;
    ASSERT_EQ(f.LookUp(path, true, key, entry), cache::Lookup::kHit);
    // The sum covers both streams: header and 5000 bytes from the first, the hand-made content
    // from the second.
    EXPECT_EQ(entry.facts.decodedBytes, header.size() + 5000 + refused.content.size());
    EXPECT_EQ(entry.facts.streams.size(), 2u);
}

TEST(Cache, SettingsFromTheEnvironment) {
    struct Case {
        const char* megabytes;  // null: unset
        std::uint64_t limit;
    };
    const std::uint64_t byDefault = cache::kDefaultCacheMegabytes << 20;
    // " 7", "+7" and "-5" are refused though strtoull would take them; "0" is below the least
    // value, and "12x" goes on after its digits.
    const Case cases[] = {{nullptr, byDefault}, {"1", 1 << 20},    {"300", 300ull << 20},
                          {"0", byDefault},     {"-5", byDefault}, {"12x", byDefault},
                          {"", byDefault},      {" 7", byDefault}, {"+7", byDefault}};
    setenv("VELMAROD_CACHE", "/some/where", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.megabytes == nullptr ? "unset" : c.megabytes);
        if (c.megabytes == nullptr) {
            unsetenv("VELMAROD_CACHE_MB");
        } else {
            setenv("VELMAROD_CACHE_MB", c.megabytes, 1);
        }
        const cache::Settings settings = cache::SettingsFromEnvironment();
        EXPECT_EQ(settings.directory, "/some/where");
        EXPECT_EQ(settings.limitBytes, c.limit);
    }
    // Environment variables belong to the process, so they are unset for the tests that run after
    // this one.
    unsetenv("VELMAROD_CACHE_MB");
    unsetenv("VELMAROD_CACHE");
    EXPECT_EQ(cache::SettingsFromEnvironment().directory, "");
}

// A missing directory is made (0700) where its parent exists; nothing else makes a store.
TEST(Cache, OpensOrMakesItsDirectory) {
    const fixture::TempDir dir;
    cache::Settings settings;
    cache::Store store;
    EXPECT_FALSE(cache::OpenStore(settings, store));
    settings.directory = (dir.path / "new").string();
    ASSERT_TRUE(cache::OpenStore(settings, store));
    EXPECT_EQ(fs::status(settings.directory).permissions(), fs::perms::owner_all);
    // mkdir makes one level only, so a missing parent fails.
    settings.directory = (dir.path / "no" / "parent").string();
    EXPECT_FALSE(cache::OpenStore(settings, store));
    fixture::WriteFile(dir.path / "file", "x");
    settings.directory = (dir.path / "file").string();
    // O_DIRECTORY makes open fail with ENOTDIR, not ENOENT, so no mkdir is tried.
    EXPECT_FALSE(cache::OpenStore(settings, store));
}

TEST(Cache, EntryNames) {
    EXPECT_TRUE(cache::IsEntryName(std::string(64, 'a').c_str()));
    EXPECT_TRUE(
        cache::IsEntryName("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(cache::IsEntryName(std::string(63, 'a').c_str()));
    EXPECT_FALSE(cache::IsEntryName(std::string(65, 'a').c_str()));
    EXPECT_FALSE(cache::IsEntryName(std::string(64, 'A').c_str()));
    // 64 characters long, so only the dot can refuse it; temporaries begin with one.
    EXPECT_FALSE(cache::IsEntryName(("." + std::string(63, 'a')).c_str()));
}

}  // namespace
