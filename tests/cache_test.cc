// End-to-end runs with a cache of decoded segments (VELMAROD_CACHE): the cache never changes a
// join's bytes, messages or status, whatever state its directory is in; velmarod-warm fills it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cache/store.h"
#include "fixture.h"
#include "io/descriptor.h"

namespace {

namespace fs = std::filesystem;

const std::string kPrefix = "IMG_FD01IR1_202612150000_";

// Ten typical segments of `imageBytes` noisy image bytes each (`damaged`: that one's stream cut),
// NC 4 and NL imageBytes / 8.
struct Image {
    fixture::TempDir dir;
    std::vector<std::string> segments;
    explicit Image(std::size_t imageBytes, int damaged = 0) {
        const auto lines = static_cast<std::uint16_t>(imageBytes / 8);
        for (int number = 1; number <= 10; ++number) {
            std::string compressed = fixture::Compress(
                fixture::Header(fixture::TypicalRecords(number, 4, lines)) +
                fixture::Pseudorandom(imageBytes, static_cast<std::uint32_t>(number)));
            if (number == damaged) compressed.resize(compressed.size() - 20);
            segments.push_back(fixture::SegmentFile(kPrefix, number));
            fixture::WriteFile(dir.path / segments.back(), compressed);
        }
    }
    fixture::RunResult Join(const std::string& cache, bool reference = false, int threads = 3) {
        fixture::RunOptions options;
        options.environment = {{"VELMAROD_THREADS", std::to_string(threads)},
                               {"VELMAROD_DECODER", reference ? "libbzip2" : ""}};
        if (!cache.empty()) options.environment.emplace_back("VELMAROD_CACHE", cache);
        return fixture::RunVelmarod(dir.path, {kPrefix}, options);
    }
    fixture::RunResult Warm(const std::string& cache) {
        fixture::RunOptions options;
        options.environment = {{"VELMAROD_CACHE", cache}};
        return fixture::RunWarm(dir.path, segments, options);
    }
    std::string Output() const { return fixture::ReadFile(dir.path / kPrefix); }
};

// The entries in `cache`, and whether anything else (a temporary) is there.
std::size_t EntryCount(const fs::path& cache, bool& others) {
    std::size_t entries = 0;
    others = false;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(cache, error)) {
        if (cache::IsEntryName(item.path().filename().c_str())) {
            ++entries;
        } else {
            others = true;
        }
    }
    return entries;
}

// Joins with the cache `cache` (cold, then warmed by velmarod-warm, then warm), on the fast path
// and with libbzip2, and expects of each the reference's status, messages and bytes.
void ExpectJoinsAsWithout(Image& image, const std::string& cache) {
    const fixture::RunResult reference = image.Join("", true, 1);
    const std::string output = image.Output();
    const auto expectSame = [&](const fixture::RunResult& run, const char* how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(run.status, reference.status);
        EXPECT_EQ(run.err, reference.err);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(image.Output() == output);
    };
    expectSame(image.Join(cache), "cold, fast path");
    expectSame(image.Join(cache, true, 1), "cold, libbzip2");
    image.Warm(cache);
    expectSame(image.Join(cache), "warm, fast path");
    expectSame(image.Join(cache, true, 1), "warm, libbzip2");
}

TEST(CacheJoin, SameResultWhateverTheCacheDirectory) {
    struct Case {
        const char* name;
        const char* cache;  // relative to the test's directory
        void (*prepare)(const fs::path& cache);
        bool cached;  // entries are stored
    };
    const Case cases[] = {
        {"a missing directory, made", "cache", [](const fs::path&) {}, true},
        {"a missing parent", "none/cache", [](const fs::path&) {}, false},
        {"a file in its place", "cache", [](const fs::path& c) { fixture::WriteFile(c, "x"); },
         false},
        {"a link to a directory", "cache",
         [](const fs::path& c) {
             fs::create_directory(c.string() + ".real");
             fs::create_symlink(c.string() + ".real", c);
         },
         true},
        // Anyone who may write there could plant entries: not used.
        {"a directory that others may write in", "cache",
         [](const fs::path& c) {
             fs::create_directory(c);
             fs::permissions(c, fs::perms::all);
         },
         false},
        {"a directory that its group may write in", "cache",
         [](const fs::path& c) {
             fs::create_directory(c);
             fs::permissions(c, fs::perms::owner_all | fs::perms::group_all);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(4000);
        const fixture::TempDir place;
        const fs::path cache = place.path / c.cache;
        c.prepare(cache);
        ExpectJoinsAsWithout(image, cache.string());
        bool others = false;
        EXPECT_EQ(EntryCount(cache, others) > 0, c.cached);
        EXPECT_FALSE(others && c.cached);
    }
}

// A directory that others own and this user cannot write, holding entries it cannot read (run
// as nobody where the test runs as root; else a directory without write permission, and entries
// without read permission): nothing is read, stored or removed, and the join is the same.
TEST(CacheJoin, SameResultWithADirectoryThatCannotBeWrittenNorItsEntriesRead) {
    Image image(4000);
    const fixture::TempDir place;
    const fs::path cache = place.path / "cache";
    ASSERT_EQ(image.Warm(cache.string()).status, 0);
    if (geteuid() != 0) {
        for (const auto& item : fs::directory_iterator(cache)) {
            fs::permissions(item.path(), fs::perms::none);
        }
    }
    fs::permissions(cache, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    if (geteuid() == 0) {
        // Root reads and writes anywhere: the join runs as nobody, who may neither write the
        // directory nor read root's entries (0600).
        const fixture::RunResult reference = image.Join("", true, 1);
        const std::string output = image.Output();
        fs::remove(image.dir.path / kPrefix);
        fs::permissions(image.dir.path, fs::perms::all);
        fs::permissions(place.path, fs::perms::owner_all | fs::perms::others_exec);
        fixture::RunOptions options;
        options.user = 65534;
        options.environment = {{"VELMAROD_CACHE", cache.string()}};
        const fixture::RunResult run = fixture::RunVelmarod(image.dir.path, {kPrefix}, options);
        EXPECT_EQ(run.err, reference.err);
        EXPECT_EQ(run.status, reference.status);
        EXPECT_TRUE(image.Output() == output);
    } else {
        ExpectJoinsAsWithout(image, cache.string());
    }
    bool others = false;
    EXPECT_EQ(EntryCount(cache, others), 10u);
    EXPECT_FALSE(others);
    fs::permissions(cache, fs::perms::owner_all);
}

// A cache on a file system that fills up on the way: the entries that fit are stored, the others
// not, no temporary is left, and every join is the same.
TEST(CacheJoin, SameResultOnAFullFileSystem) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fixture::TempDir place;
    if (mount("tmpfs", place.path.c_str(), "tmpfs", 0, "size=160k") != 0) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    {
        Image image(40000);
        ExpectJoinsAsWithout(image, (place.path / "cache").string());
        bool others = false;
        const std::size_t entries = EntryCount(place.path / "cache", others);
        EXPECT_GT(entries, 0u);
        EXPECT_LT(entries, 10u);
        EXPECT_FALSE(others);
    }
    umount2(place.path.c_str(), MNT_DETACH);
}

// Two warmings and two joins of one image at once, into one cache: each gives the reference's
// result, and every entry is whole afterwards.
TEST(CacheJoin, TwoFillingOneEntryAtOnce) {
    Image image(20000);
    Image twin(20000);
    const fixture::RunResult reference = image.Join("", true, 1);
    const std::string output = image.Output();
    const fixture::TempDir place;
    const std::string cache = (place.path / "cache").string();
    fixture::RunResult warms[2];
    fixture::RunResult joins[2];
    {
        std::thread first([&] { warms[0] = image.Warm(cache); });
        std::thread second([&] { warms[1] = twin.Warm(cache); });
        first.join();
        second.join();
    }
    for (const fixture::RunResult& warm : warms) {
        EXPECT_EQ(warm.status, 0);
        EXPECT_EQ(warm.err, "");
    }
    fs::remove_all(cache);
    {
        std::thread first([&] { joins[0] = image.Join(cache); });
        std::thread second([&] { joins[1] = twin.Join(cache); });
        first.join();
        second.join();
    }
    for (const fixture::RunResult& join : joins) {
        EXPECT_EQ(join.status, reference.status);
        EXPECT_EQ(join.err, reference.err);
    }
    EXPECT_TRUE(image.Output() == output);
    EXPECT_TRUE(twin.Output() == output);
    bool others = false;
    EntryCount(cache, others);
    EXPECT_FALSE(others);
    EXPECT_EQ(image.Join(cache).err, reference.err);
    EXPECT_TRUE(image.Output() == output);
}

// A segment that fails is never cached: velmarod-warm says so, the others are stored, and the
// join with the cache fails as without it.
TEST(CacheJoin, AFailingSegmentIsNeverCached) {
    Image image(4000, 4);
    const fixture::TempDir place;
    const std::string cache = (place.path / "cache").string();
    const fixture::RunResult warm = image.Warm(cache);
    EXPECT_EQ(warm.status, 1);
    EXPECT_EQ(warm.err, "velmarod-warm: " + image.segments[3] +
                            ": not cached: it does not decode cleanly to its end\n");
    bool others = false;
    EXPECT_EQ(EntryCount(cache, others), 9u);
    ExpectJoinsAsWithout(image, cache);
    EXPECT_EQ(EntryCount(cache, others), 9u);
}

// What a hit gives is what the join uses: an entry made here for a segment's digest, with other
// image bytes, shows in the joined file (on both paths).
TEST(CacheJoin, UsesWhatAHitGives) {
    Image image(4000);
    const fixture::TempDir place;
    cache::Settings settings;
    settings.directory = (place.path / "cache").string();
    cache::Store store;
    ASSERT_TRUE(cache::OpenStore(settings, store));
    image.Join("", true, 1);
    const std::string output = image.Output();
    // Segment 2's entry holds its header and other image bytes.
    const std::string header = fixture::Header(fixture::TypicalRecords(2, 4, 500));
    const std::string other(4000, 'Q');
    const std::string path = (image.dir.path / image.segments[1]).string();
    const Descriptor segment(open(path.c_str(), O_RDONLY));
    cache::SegmentKey key;
    cache::Entry entry;
    ASSERT_EQ(cache::LookUp(store, segment.fd, true, key, entry), cache::Lookup::kMiss);
    cache::EntryWriter writer;
    ASSERT_TRUE(cache::BeginStoring(store, key, writer));
    const std::string bytes = header + other;
    cache::WriteEntryBytes(writer, 0, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size());
    cache::AddStreamEnd(writer, {bytes.size(), key.bytes});
    ASSERT_TRUE(cache::FinishStoring(store, key, segment.fd, writer, bytes.size(), header.size()));
    std::string expected = output;
    const std::size_t band = output.size() - 10 * 4000 + 4000;
    expected.replace(band, 4000, other);
    for (const bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "libbzip2" : "fast path");
        const fixture::RunResult run = image.Join(settings.directory, reference);
        EXPECT_EQ(run.err, "Normal end (1-10).\n");
        EXPECT_TRUE(image.Output() == expected);
    }
}

TEST(CacheWarm, UsageAndMessages) {
    Image image(4000);
    fixture::WriteFile(image.dir.path / "junk.bz2", "not bzip2");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool cache;
        int status;
        std::string err;
    };
    const std::string usage = "usage: VELMAROD_CACHE=DIR velmarod-warm SEGMENT...\n";
    const Case cases[] = {
        {"no segment", {}, true, 2, usage},
        {"no cache", {image.segments[0]}, false, 2, usage},
        {"every segment stored", image.segments, true, 0, ""},
        {"stored already", {image.segments[0], image.segments[0]}, true, 0, ""},
        {"some not stored",
         {"missing.bz2", image.segments[2], "junk.bz2", "."},
         true,
         1,
         "velmarod-warm: missing.bz2: not cached: it cannot be opened\n"
         "velmarod-warm: junk.bz2: not cached: it does not decode cleanly to its end\n"
         "velmarod-warm: .: not cached: it is not a regular file\n"},
    };
    const fixture::TempDir place;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::RunOptions options;
        if (c.cache) options.environment = {{"VELMAROD_CACHE", (place.path / "c").string()}};
        const fixture::RunResult run = fixture::RunWarm(image.dir.path, c.arguments, options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
