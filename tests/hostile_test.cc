// Runs of velmarod on what a careless or hostile user can make of its files: names that stand for
// something that cannot be opened, an output name that is one of the segments, a segment that is
// a named pipe, a limit on the size of the files it writes. Each run is compared on one thread and
// on several, which must agree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kPrefix = "img_";
constexpr int kNobody = 65534;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Segment `number` of an image of NC x NL per band, compressed.
std::string Segment(int number, std::uint16_t columns = 4, std::uint16_t lines = 2) {
    return fixture::Compress(fixture::TypicalContent(number, columns, lines));
}

// Writes segments 1..10 into `directory`.
void WriteTen(const fs::path& directory, std::uint16_t columns = 4, std::uint16_t lines = 2) {
    for (int number = 1; number <= 10; ++number) {
        fixture::WriteFile(directory / fixture::SegmentFile(kPrefix, number),
                           Segment(number, columns, lines));
    }
}

// The output of joining the ten segments as they are, nothing in the way.
std::string IntactJoin(std::uint16_t columns = 4, std::uint16_t lines = 2) {
    fixture::TempDir dir;
    WriteTen(dir.path, columns, lines);
    const fixture::RunResult run = fixture::RunVelmarod(dir.path, {kPrefix});
    EXPECT_EQ(run.status, 0) << run.err;
    return fixture::ReadFile(dir.path / kPrefix);
}

bool StartsWith(const std::string& bytes, const std::string& prefix) {
    return bytes.compare(0, prefix.size(), prefix) == 0;
}

// Whether `output` is what a run that failed in its header pass leaves of the join `intact`: its
// start, with the total header length (bytes 4..7) not patched yet.
bool LeftOfHeader(const std::string& intact, std::string output) {
    if (output.size() >= 8) output.replace(4, 4, intact.substr(4, 4));
    return StartsWith(intact, output);
}

// A segment name that stands for something that cannot be opened is present all the same: the
// header pass then fails to open it and says so, rather than filling its band and calling the run
// a success. A run without a free descriptor finds all ten present and cannot create its output.
TEST(Hostile, NamesThatCannotBeOpened) {
    const std::string intact = IntactJoin();
    struct Case {
        const char* what;
        std::function<void(const fs::path& directory)> prepare;
        fixture::RunOptions options;
        int status;
        const char* err;
    };
    const auto unreadable = [](std::vector<int> numbers) {
        return [numbers](const fs::path& directory) {
            for (const int number : numbers) {
                fs::permissions(directory / fixture::SegmentFile(kPrefix, number), fs::perms::none);
            }
        };
    };
    fixture::RunOptions asNobody;
    asNobody.user = kNobody;
    fixture::RunOptions noDescriptor;
    noDescriptor.closedDescriptors = 1;  // standard input closed: the tool takes it for /dev/null
    noDescriptor.limits = {{RLIMIT_NOFILE, 3}};
    const Case cases[] = {
        {"segment 5 without read permission", unreadable({5}), asNobody, 2,
         "open input(5) file error!\n"},
        {"all ten without read permission", unreadable({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), asNobody,
         2, "open input(1) file error!\n"},
        {"segment 3 a link loop",
         [](const fs::path& d) {
             const fs::path name = d / fixture::SegmentFile(kPrefix, 3);
             fs::remove(name);
             fs::create_symlink(name, name);
         },
         {},
         2,
         "open input(3) file error!\n"},
        {"segment 2 a socket",
         [](const fs::path& d) {
             const fs::path name = d / fixture::SegmentFile(kPrefix, 2);
             fs::remove(name);
             close(fixture::BindSocket(name));
         },
         {},
         2,
         "open input(2) file error!\n"},
        {"no free descriptor", [](const fs::path&) {}, noDescriptor, 1,
         "open output file error!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (kSanitized && !c.options.limits.empty()) continue;  // the runtimes need descriptors
        fixture::TempDir dir;
        WriteTen(dir.path);
        c.prepare(dir.path);
        fs::permissions(dir.path, fs::perms::all);  // the run as nobody creates its output here
        const fixture::ThreadedRuns runs =
            fixture::RunOnAnyThreads(dir.path, {kPrefix}, kPrefix, c.options);
        EXPECT_EQ(runs.one.status, c.status);
        EXPECT_EQ(runs.one.err, c.err);
        EXPECT_EQ(runs.differences, "");
        EXPECT_TRUE(LeftOfHeader(intact, runs.output)) << runs.output.size() << " bytes";
        if (c.status == 1) {
            EXPECT_FALSE(fs::exists(dir.path / kPrefix));
        }
    }
}

// An output name that stands for one of the present segments, through a link or as a hard link,
// is refused before the output is opened: the segment is left whole.
TEST(Hostile, OutputThatIsOneOfItsSegments) {
    struct Case {
        const char* what;
        void (*link)(const fs::path& directory);
    };
    const Case cases[] = {
        {"a link to segment 10",
         [](const fs::path& d) {
             fs::create_symlink(fixture::SegmentFile(kPrefix, 10), d / kPrefix);
         }},
        {"a link to a link to segment 4",
         [](const fs::path& d) {
             fs::create_symlink(fixture::SegmentFile(kPrefix, 4), d / "to4");
             fs::create_symlink("to4", d / kPrefix);
         }},
        {"a hard link to segment 1",
         [](const fs::path& d) {
             fs::create_hard_link(d / fixture::SegmentFile(kPrefix, 1), d / kPrefix);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        WriteTen(dir.path);
        c.link(dir.path);
        std::map<int, std::string> before;
        for (int number = 1; number <= 10; ++number) {
            before[number] = fixture::ReadFile(dir.path / fixture::SegmentFile(kPrefix, number));
        }
        const fixture::ThreadedRuns runs = fixture::RunOnAnyThreads(dir.path, {kPrefix}, kPrefix);
        EXPECT_EQ(runs.one.status, 1);
        EXPECT_EQ(runs.one.err, "open output file error!\n");
        EXPECT_EQ(runs.differences, "");
        for (int number = 1; number <= 10; ++number) {
            EXPECT_EQ(fixture::ReadFile(dir.path / fixture::SegmentFile(kPrefix, number)),
                      before[number])
                << "segment " << number;
        }
    }
}

// A segment that is a named pipe is read as cat would read it: its writer writes it once, and
// the join is the same as with a regular file, on any number of threads.
TEST(Hostile, NamedPipeWithOneWriter) {
    const std::string intact = IntactJoin();
    for (const int pipeNumber : {1, 6}) {
        for (const int threads : {1, 2, 3, 10}) {
            SCOPED_TRACE("segment " + std::to_string(pipeNumber) + ", threads " +
                         std::to_string(threads));
            fixture::TempDir dir;
            WriteTen(dir.path);
            const fs::path name = dir.path / fixture::SegmentFile(kPrefix, pipeNumber);
            const std::string content = fixture::ReadFile(name);
            fs::remove(name);
            ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
            fixture::PipeWriter writer(name, content);
            fixture::RunOptions options;
            options.environment = {{"VELMAROD_THREADS", std::to_string(threads)}};
            options.alarmSeconds = 60;  // a tool that waits for a second writer is ended
            const fixture::RunResult run = fixture::RunVelmarod(dir.path, {kPrefix}, options);
            EXPECT_TRUE(writer.Finish()) << "the writer's bytes did not all reach a reader";
            EXPECT_EQ(run.signal, 0);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "Normal end (1-10).\n");
            EXPECT_TRUE(fixture::ReadFile(dir.path / kPrefix) == intact);
        }
    }
}

// Whether another process holds a lock on the file `name` (false when it does not exist).
bool LockedElsewhere(const fs::path& name) {
    const int descriptor = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool locked = flock(descriptor, LOCK_EX | LOCK_NB) != 0;
    close(descriptor);
    return locked;
}

// Runs the tool in `directory` while this process holds an exclusive lock on `locked`.
fixture::RunResult RunWhileLocked(const fs::path& locked, const fs::path& directory,
                                  const fixture::RunOptions& options) {
    const int held = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(held, 0);
    EXPECT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    fixture::RunResult run = fixture::RunVelmarod(directory, {kPrefix}, options);
    if (held >= 0) close(held);
    return run;
}

// A run holds a lock on its output from its start to its end: a second run of the same prefix
// meanwhile (a cron job beside the watcher, say) ends at once with "open output file error!",
// status 1, and touches nothing, while the first goes on to a whole join.
TEST(Hostile, TwoRunsOfOnePrefix) {
    const std::string intact = IntactJoin();
    for (const char* decoder : {"", "libbzip2"}) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::string("threads ") + std::to_string(threads) + " " + decoder);
            fixture::RunOptions options;
            options.environment = {{"VELMAROD_THREADS", std::to_string(threads)},
                                   {"VELMAROD_DECODER", decoder}};
            options.alarmSeconds = 120;

            // A lock held by another process: the output is left as it was.
            fixture::TempDir dir;
            WriteTen(dir.path);
            const fs::path output = dir.path / kPrefix;
            fixture::WriteFile(output, "an earlier join");
            {
                const fixture::RunResult second = RunWhileLocked(output, dir.path, options);
                EXPECT_EQ(second.status, 1);
                EXPECT_EQ(second.err, "open output file error!\n");
                EXPECT_EQ(fixture::ReadFile(output), "an earlier join");
            }

            // A device is no one's own output: a lock that another process holds on /dev/null
            // keeps no run from writing to it.
            if (fs::is_character_file("/dev/null")) {
                fixture::TempDir devices;
                WriteTen(devices.path);
                fs::create_symlink("/dev/null", devices.path / kPrefix);
                const fixture::RunResult run = RunWhileLocked("/dev/null", devices.path, options);
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.err, "Normal end (1-10).\n");
            }

            // A run that waits for the writer of its segment 6 (a named pipe) holds the lock
            // meanwhile; a second run fails at once, and the first ends with the whole join.
            const fs::path pipe = dir.path / fixture::SegmentFile(kPrefix, 6);
            const std::string content = fixture::ReadFile(pipe);
            fs::remove(pipe);
            ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
            fixture::RunResult first;
            std::thread running([&] { first = fixture::RunVelmarod(dir.path, {kPrefix}, options); });
            bool locked = false;
            for (int wait = 0; wait < 12000 && !locked; ++wait) {
                locked = LockedElsewhere(output);
                if (!locked) usleep(10000);
            }
            EXPECT_TRUE(locked) << "the first run never locked its output";
            const fixture::RunResult second = fixture::RunVelmarod(dir.path, {kPrefix}, options);
            EXPECT_EQ(second.status, 1);
            EXPECT_EQ(second.err, "open output file error!\n");
            fixture::PipeWriter writer(pipe, content);
            running.join();
            EXPECT_TRUE(writer.Finish());
            EXPECT_EQ(first.status, 0);
            EXPECT_EQ(first.err, "Normal end (1-10).\n");
            EXPECT_TRUE(fixture::ReadFile(output) == intact);
        }
    }
}

// A limit on the size of the files that the tool writes (ulimit -f) fails the write that reaches
// it, as a full disk would: status 4 and its message, the output cut at the limit, the same bytes
// on any number of threads.
TEST(Hostile, FileSizeLimit) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes write files of their own";
    const std::string intact = IntactJoin(2750, 27);
    ASSERT_GT(intact.size(), std::size_t{1} << 20);
    struct Case {
        const char* what;
        rlim_t limit;
    };
    const Case cases[] = {
        {"within the image data", rlim_t{1} << 20},
        {"within the header", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        WriteTen(dir.path, 2750, 27);
        fixture::RunOptions options;
        options.limits = {{RLIMIT_FSIZE, c.limit}};
        const fixture::ThreadedRuns runs =
            fixture::RunOnAnyThreads(dir.path, {kPrefix}, kPrefix, options);
        EXPECT_EQ(runs.one.signal, 0);
        EXPECT_EQ(runs.one.status, 4);
        EXPECT_EQ(runs.differences, "");
        EXPECT_EQ(runs.output.size(), c.limit);
        EXPECT_TRUE(StartsWith(intact, runs.output));
    }
}

}  // namespace
