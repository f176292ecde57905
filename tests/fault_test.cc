// Faults of the disk and of the input, end to end: a full disk, an output that cannot be
// repositioned, segments that vanish or are directories, decompressing streams that cannot be
// opened, damaged bzip2 data, and header records too short for their type. Whatever happens, the
// run ends with a documented status and message, and the output holds exactly what was written
// before the failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/run.h"
#include "fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::Compress;
using fixture::Header;
using fixture::ImageBytes;
using fixture::Record;
using fixture::TypicalContent;
using fixture::TypicalRecords;
using fixture::U16;
using fixture::U32;
using fixture::U64;

std::string SegmentName(int number) { return fixture::SegmentFile("img_", number); }

std::string Message(const char* format, int number) {
    char text[64];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

// Typical segment `number` whose record of `type` has the body `body`.
std::string WithBody(int number, int type, const std::string& body) {
    std::vector<std::string> records = TypicalRecords(number, 4, 2);
    for (std::string& record : records) {
        if (static_cast<unsigned char>(record[0]) == type) record = Record(type, body);
    }
    return Header(records) + ImageBytes(number, 16);
}

// What the header pass has written when it fails after segment 1's header: segment 1's records of
// type 0..128 adjusted for M = `bands`, with segment 1's own total header length.
std::string Segment1Records(int bands) {
    const std::vector<std::string> own = TypicalRecords(1, 4, 2);
    const auto m = static_cast<std::uint32_t>(bands);
    return fixture::PrimaryHeader(static_cast<std::uint32_t>(Header(own).size()), 128 * m) +
           fixture::ImageStructure(4, static_cast<std::uint16_t>(2 * m)) + own[2] + own[3] +
           Record(4, "HRIT_MTSAT1_200705010000_DK01IR1") + own[5] +
           Record(128, std::string("\0\1\0\1", 4));
}

void ExpectOutcome(const fixture::RunResult& run, int status, const std::string& err) {
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.out, "");
}

// Segment files by number, each with its compressed content.
using Files = std::vector<std::pair<int, std::string>>;

// Typical segments `numbers` of NC 4 x NL 2, one stream each.
Files TypicalFiles(const std::vector<int>& numbers) {
    Files files;
    for (const int number : numbers) files.emplace_back(number, Compress(TypicalContent(number)));
    return files;
}

void WriteSegments(const fs::path& directory, const Files& files) {
    for (const auto& [number, compressed] : files) {
        fixture::WriteFile(directory / SegmentName(number), compressed);
    }
}

// The output of an undisturbed run on `files`.
std::string IntactJoin(const Files& files) {
    fixture::TempDir dir;
    WriteSegments(dir.path, files);
    EXPECT_EQ(fixture::RunVelmarod(dir.path, {"img_"}).status, 0);
    return fixture::ReadFile(dir.path / "img_");
}

// How the tool is run with the fault shim (tests/fault_shim.cc) preloaded, `settings` (the shim's
// variables) choosing the fault. By default by the passes on one thread with libbzip2 alone, so
// that the calls that the shim counts come in the order of the passes; else with the fast path
// first, on `threads` threads.
fixture::RunOptions WithShim(const std::vector<std::pair<std::string, std::string>>& settings,
                             int threads = 1, bool fastPath = false) {
    // LD_PRELOAD takes a list separated by blanks and colons: the shim is named through a link in
    // a temporary directory, whatever the path of the build.
    static const fixture::TempDir linkDir;
    static const fs::path shim = [] {
        const fs::path link = linkDir.path / "fault_shim.so";
        fs::create_symlink(VELMAROD_FAULT_SHIM, link);
        return link;
    }();
    // A sanitizer build wants its runtime first among the loaded libraries.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    fixture::RunOptions options;
    options.environment = {
        {"LD_PRELOAD", shim.string()},
        {"ASAN_OPTIONS", std::string(asanOptions ? asanOptions : "") + ":verify_asan_link_order=0"},
        {"VELMAROD_THREADS", std::to_string(threads)},
        {"VELMAROD_DECODER", fastPath ? "" : "libbzip2"},
    };
    options.environment.insert(options.environment.end(), settings.begin(), settings.end());
    return options;
}

// An output on a full disk (a link to /dev/full). Nothing reaches the disk until the output's
// stdio buffer is handed over: the write that overflows the buffer fails with its own message,
// whichever it is. (A small image that fits the buffer fails only when the output is closed: see
// DriverTest.FullDisk.)
TEST(Fault, FullDiskFailsTheWriteThatFirstReachesTheDisk) {
    if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    const std::string big(20000, 'x');  // larger than any stdio buffer
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> segments;  // number, decompressed content
        std::string err;
    };
    const Case cases[] = {
        {"a long record of the first segment",
         {{1, Header({fixture::PrimaryHeader(0, 128), fixture::ImageStructure(4, 2), Record(3, big),
                      Record(132, "Q")}) +
                  ImageBytes(1, 16)}},
         "write header error!\n"},
        {"a long compensation record", {{1, WithBody(1, 130, big)}}, "write compensation error!\n"},
        {"a long observation time record",
         {{1, TypicalContent(1)}, {2, WithBody(2, 131, big)}},
         "write time error!\n"},
        {"a long closing record",
         {{1, TypicalContent(1)}, {2, WithBody(2, 132, big)}},
         "write quality error!\n"},
        {"long image lines",
         {{1, TypicalContent(1, 6000, 2)}, {2, TypicalContent(2, 6000, 2)}},
         "write image(1) error!\n"},
        {"long fill lines", {{2, TypicalContent(2, 6000, 2)}}, "write image(1) error!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        for (const auto& [number, content] : c.segments) {
            fixture::WriteFile(dir.path / SegmentName(number), Compress(content));
        }
        fs::create_symlink("/dev/full", dir.path / "img_");
        const fixture::ThreadedRuns runs = fixture::RunOnAnyThreads(dir.path, {"img_"}, "img_");
        ExpectOutcome(runs.one, 4, c.err);
        EXPECT_EQ(runs.differences, "");
        EXPECT_EQ(fs::read_symlink(dir.path / "img_"), "/dev/full");
    }
}

// The output is a named pipe: the combined header goes through it, but the total header length
// cannot be patched, since the output cannot be repositioned. Status 4, no message; the reader got
// the whole combined header with the first segment's own total header length.
TEST(Fault, OutputThatCannotBeRepositioned) {
    fixture::TempDir dir;
    WriteSegments(dir.path, TypicalFiles({1, 2}));
    const fs::path pipe = dir.path / "img_";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opened first and without blocking, so that the tool's open finds a reader.
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ExpectOutcome(fixture::RunVelmarod(dir.path, {"img_"}), 4, "");
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(n));
    }
    close(reader);

    const std::string joined = IntactJoin(TypicalFiles({1, 2}));  // into a regular file
    const std::uint32_t headerLength =
        static_cast<std::uint32_t>(Header(TypicalRecords(1, 4, 2)).size());
    std::string expected = joined.substr(0, joined.size() - 32);  // the combined header
    expected.replace(4, 4, U32(headerLength));
    EXPECT_EQ(received, expected);
}

// A segment file that vanishes after discovery found it, in a run of the passes on one thread.
// Discovery opens every segment, the header pass opens each once more and keeps its stream open
// behind the header for the image pass, which opens again only a segment whose stream had to be
// released. The preloaded shim removes a file just before the chosen fopen.
struct VanishCase {
    const char* name;
    std::string vanish;  // VELMAROD_VANISH: "K:OPENED:REMOVED", or "K:NAME"
    int number;          // the segment that vanishes
    int status;
    std::string err;
    std::string output;
};

void ExpectVanishing(const VanishCase& c, fixture::RunOptions options) {
    fixture::TempDir dir;
    WriteSegments(dir.path, TypicalFiles({1, 2, 3}));
    ExpectOutcome(fixture::RunVelmarod(dir.path, {"img_"}, options), c.status, c.err);
    EXPECT_FALSE(fs::exists(dir.path / SegmentName(c.number)));
    EXPECT_EQ(fixture::ReadFile(dir.path / "img_"), c.output);
}

TEST(Fault, SegmentVanishesDuringTheRun) {
    const VanishCase cases[] = {
        {"before discovery: a missing segment", "1:img_002.bz2", 2, 0, "Normal end (1-3).\n",
         IntactJoin(TypicalFiles({1, 3}))},
        {"the first segment before the header pass", "2:img_001.bz2", 1, 2,
         "open input(1) file error!\n", ""},
        {"a later segment before the header pass", "2:img_002.bz2", 2, 2,
         "open input(2) file error!\n", Segment1Records(3)},
        // Removed while the header pass opens segment 3: segment 1's stream is kept by then, and
        // its image data come from the file opened for its header.
        {"a kept segment between the passes", "2:img_003.bz2:img_001.bz2", 1, 0,
         "Normal end (1-3).\n", IntactJoin(TypicalFiles({1, 2, 3}))},
    };
    for (const VanishCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectVanishing(c, WithShim({{"VELMAROD_VANISH", c.vanish}}));
    }
}

// With 5 descriptors (0..2, the output and one segment) the header pass releases each segment's
// stream to open the next, so the image pass opens every segment again: segment 1 for the 3rd
// time (discovery, header pass, image pass), segment 2 for the 4th (its first open in the header
// pass fails for want of a descriptor and is tried again). A segment that vanishes before that
// open ends the run silently with status 2, the output holding the bands before it. (Not run
// under valgrind, which needs descriptors of its own.)
TEST(Fault, SegmentVanishesAfterItsStreamWasReleased) {
    const std::string joined = IntactJoin(TypicalFiles({1, 2, 3}));
    const std::string header = joined.substr(0, joined.size() - 48);
    const VanishCase cases[] = {
        {"the first segment", "3:img_001.bz2", 1, 2, "", header},
        {"the second segment", "4:img_002.bz2", 2, 2, "", header + ImageBytes(1, 16)},
    };
    for (const VanishCase& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::RunOptions options = WithShim({{"VELMAROD_VANISH", c.vanish}});
        options.limits = {{RLIMIT_NOFILE, 5}};
        ExpectVanishing(c, options);
    }
}

// libbzip2 cannot open a decompressing stream (no memory for its handle) at the chosen calls of
// the run of the passes on one thread, counted over all segments; the preloaded shim makes those
// calls fail. Every present segment has a stream opened in the header pass, kept open for the image
// pass, and one more after each of its streams ends there (the one after its last stream is closed
// unread); a segment whose stream was released is opened again in the image pass. While other
// segments' streams are kept, a failed open releases them and is tried once more, so that a
// shortage of memory that they hold never shows. With nothing kept, a failure ends the run with
// status 2: the header pass reports it, the image pass fails silently; the output keeps what was
// written.
TEST(Fault, StreamCannotBeOpened) {
    const std::string content1 = TypicalContent(1);
    const Files one = TypicalFiles({1});
    const Files twoStreams = {{1, fixture::CompressPieces(content1, {content1.size() - 16 + 5})}};
    const Files two = TypicalFiles({1, 2});
    const std::string joined1 = IntactJoin(one);
    const std::string header1 = joined1.substr(0, joined1.size() - 16);
    const std::string joined12 = IntactJoin(two);
    const std::string header12 = joined12.substr(0, joined12.size() - 32);
    const std::string image1 = ImageBytes(1, 16);

    struct Case {
        const char* name;
        const Files& files;
        std::string calls;  // the failing calls of BZ2_bzReadOpen, counted from 1
        int status;
        std::string err;
        std::string output;
    };
    const Case cases[] = {
        {"the header pass's open", one, "1", 2, "open input(1) file error!\n", ""},
        {"the open after the segment's last stream", one, "2", 2, "", joined1},
        {"no third open: the image pass goes on with the kept stream", one, "3", 0,
         "Normal end (1-1).\n", joined1},
        {"the open between two streams of a segment", twoStreams, "2", 2, "",
         header1 + image1.substr(0, 5)},
        {"the open after the second of two streams", twoStreams, "3", 2, "", joined1},
        {"the header pass's open of the first segment, nothing kept", two, "1", 2,
         "open input(1) file error!\n", ""},
        {"the header pass's open of a later segment, retried after segment 1 is released", two, "2",
         0, "Normal end (1-2).\n", joined12},
        {"the retried open of a later segment", two, "2,3", 2, "open input(2) file error!\n",
         Segment1Records(2)},
        {"the image pass's open of the released segment 1, nothing else kept", two, "2,4", 2, "",
         header12},
        {"the open after segment 1's last stream, retried after segment 2 is released", two, "3", 0,
         "Normal end (1-2).\n", joined12},
        {"the open after the last segment's last stream", two, "4", 2, "", joined12},
        {"no fifth open in a run of two segments", two, "5", 0, "Normal end (1-2).\n", joined12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        WriteSegments(dir.path, c.files);
        ExpectOutcome(fixture::RunVelmarod(dir.path, {"img_"},
                                           WithShim({{"VELMAROD_FAIL_BZREADOPEN", c.calls}})),
                      c.status, c.err);
        EXPECT_EQ(fixture::ReadFile(dir.path / "img_"), c.output);
    }
}

// The fast path makes the first calls of a run: a fault that it meets makes it hand the join back,
// and the passes on one thread then do it with calls of their own, which the fault, counted from
// the start of the run, does not reach. A thread that cannot be started at any point of the fast
// path therefore never shows, nor does a stream that libbzip2 cannot open (which the fast path,
// with our decoder, never asks for): the join is the undisturbed one, never a normal end over an
// output that holds less.
TEST(Fault, TransientFaultsOnThreadsNeverShow) {
    Files files = TypicalFiles({1, 3, 4});
    const std::string content = TypicalContent(2);
    files.emplace_back(2, fixture::CompressPieces(content, {content.size() - 16 + 5}));
    const std::string joined = IntactJoin(files);
    for (const char* variable : {"VELMAROD_FAIL_BZREADOPEN", "VELMAROD_FAIL_THREAD"}) {
        for (const int threads : {1, 2, 3, 10}) {
            for (int call = 1; call <= 12; ++call) {
                SCOPED_TRACE(std::string(variable) + "=" + std::to_string(call) + " on " +
                             std::to_string(threads) + " threads");
                fixture::TempDir dir;
                WriteSegments(dir.path, files);
                ExpectOutcome(fixture::RunVelmarod(
                                  dir.path, {"img_"},
                                  WithShim({{variable, std::to_string(call)}}, threads, true)),
                              0, "Normal end (1-4).\n");
                EXPECT_TRUE(fixture::ReadFile(dir.path / "img_") == joined);
                if (HasFailure()) return;
            }
        }
    }
}

// A segment that vanishes after discovery, on the fast path: the fast path reads every segment
// through the file that discovery opened, and opens none again, so the join is whole. (The
// vanishing comes with a later open of another segment by discovery.)
TEST(Fault, SegmentVanishesBeforeTheThreadsReadIt) {
    const VanishCase cases[] = {
        {"the first segment", "1:img_002.bz2:img_001.bz2", 1, 0, "Normal end (1-3).\n",
         IntactJoin(TypicalFiles({1, 2, 3}))},
        {"a later segment", "1:img_003.bz2:img_002.bz2", 2, 0, "Normal end (1-3).\n",
         IntactJoin(TypicalFiles({1, 2, 3}))},
    };
    for (const VanishCase& c : cases) {
        for (const int threads : {1, 2, 3, 10}) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
            ExpectVanishing(c, WithShim({{"VELMAROD_VANISH", c.vanish}}, threads, true));
        }
    }
}

// When the fast path hands the join back but the output cannot be cut back to empty, what it wrote
// cannot be taken back: the run ends as a join that cannot be completed on disk.
TEST(Fault, OutputThatCannotBeCutBack) {
    const std::string content = TypicalContent(2);
    const Files files = {{1, Compress(TypicalContent(1))},
                         {2, Compress(content).substr(0, Compress(content).size() - 10)}};
    for (const int threads : {1, 2, 3, 10}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        fixture::TempDir dir;
        WriteSegments(dir.path, files);
        ExpectOutcome(
            fixture::RunVelmarod(dir.path, {"img_"},
                                 WithShim({{"VELMAROD_FAIL_FTRUNCATE", "1"}}, threads, true)),
            4, "write output file error!\n");
    }
}

// A run killed in the middle of its output (SIGKILL at the K-th write) never leaves a file that
// looks joined. The passes on one thread write in order: what is left is the start of the joined
// file. The fast path writes the bands at their places and the combined header last: what is left
// holds the joined file's bytes or zeros, and zeros where the header goes.
TEST(Fault, KilledInTheMiddleOfItsOutput) {
    Files files;
    for (int number = 1; number <= 10; ++number) {
        files.emplace_back(number, Compress(TypicalContent(number, 2750, 27)));
    }
    const std::string joined = IntactJoin(files);
    const auto headerLength = static_cast<std::size_t>(fixture::BigEndianAt(joined, 4, 4));
    struct Way {
        int threads;
        bool fastPath;
    };
    for (const Way way : {Way{1, false}, Way{1, true}, Way{3, true}, Way{10, true}}) {
        // The fast path writes each band in one piece or a few: the header is its 11th write
        // at least.
        for (const char* k : {"1", "2", "5", "9"}) {
            SCOPED_TRACE(std::string(way.fastPath ? "fast path" : "passes") + " on " +
                         std::to_string(way.threads) + " threads, killed at write " + k);
            fixture::TempDir dir;
            WriteSegments(dir.path, files);
            const fixture::RunResult run = fixture::RunVelmarod(
                dir.path, {"img_"},
                WithShim({{"VELMAROD_KILL_AT_WRITE", k}}, way.threads, way.fastPath));
            EXPECT_EQ(run.signal, SIGKILL);
            const std::string left = fixture::ReadFile(dir.path / "img_");
            ASSERT_LE(left.size(), joined.size());
            if (!way.fastPath) {
                EXPECT_EQ(left, joined.substr(0, left.size()));
                continue;
            }
            EXPECT_EQ(left.substr(0, headerLength).find_first_not_of('\0'), std::string::npos);
            std::size_t strange = 0;
            for (std::size_t i = 0; i < left.size(); ++i) {
                if (left[i] != joined[i] && left[i] != '\0') ++strange;
            }
            EXPECT_EQ(strange, 0u);
        }
    }
}

// A segment whose band has no lines (NL 0) but image bytes behind its header all the same, cut
// inside them: the image pass copies what it can read, in pieces of one line, until the read that
// reaches the cut fails. On any number of threads the output holds exactly what one thread wrote.
TEST(Fault, BandWithoutLinesCutInsideItsImageBytes) {
    // Three bzip2 blocks: the header's block is whole whatever the cut in the last one.
    const std::string content = Header(TypicalRecords(1, 4, 0)) + ImageBytes(1, 250000);
    const std::string compressed = Compress(content);
    for (const std::size_t cut : {compressed.size() - 10, compressed.size() * 9 / 10}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        fixture::TempDir dir;
        fixture::WriteFile(dir.path / SegmentName(1), compressed.substr(0, cut));
        const fixture::ThreadedRuns runs = fixture::RunOnAnyThreads(dir.path, {"img_"}, "img_");
        ExpectOutcome(runs.one, 3, "read image(1) error!\n");
        EXPECT_EQ(runs.differences, "");
        EXPECT_GT(runs.output.size(), Header(TypicalRecords(1, 4, 0)).size());
    }
}

// A directory named like a segment opens for reading, so discovery counts it as present; the first
// read from it fails.
TEST(Fault, DirectoryInPlaceOfASegment) {
    struct Case {
        const char* name;
        std::vector<int> files;
        int directory;
        std::string err;
        bool writesSegment1;  // the output holds segment 1's records
    };
    const Case cases[] = {
        {"the only segment", {}, 1, "read header(1) error!\n", false},
        {"the first segment", {2}, 1, "read header(1) error!\n", false},
        {"a later segment", {1, 3}, 2, "read header(2) error!\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        for (const int number : c.files) {
            fixture::WriteFile(dir.path / SegmentName(number), Compress(TypicalContent(number)));
        }
        fs::create_directory(dir.path / SegmentName(c.directory));
        const fixture::ThreadedRuns runs = fixture::RunOnAnyThreads(dir.path, {"img_"}, "img_");
        ExpectOutcome(runs.one, 3, c.err);
        EXPECT_EQ(runs.differences, "");
        EXPECT_EQ(runs.output, c.writesSegment1 ? Segment1Records(3) : "");
    }
}

// The following cases run the tool in-process, for speed: each makes hundreds of runs.

struct InProcessRun {
    int status = -1;
    std::string err;
    std::string output;
};

// Runs the tool on the prefix `directory`/img_: by the passes on one thread alone (the reference),
// then with the fast path on one thread and on three, which must agree with it, and expects it to
// leave no file open. Returns the reference run.
InProcessRun RunInProcess(const fs::path& directory) {
    const std::string prefix = (directory / "img_").string();
    const char* argv[] = {"velmarod", prefix.c_str(), nullptr};
    const auto runOn = [&](int threads, bool fastPath) {
        const int descriptors = fixture::OpenDescriptorCount();
        InProcessRun run;
        const Outcome outcome = Join(2, argv, threads, fastPath);
        EXPECT_EQ(fixture::OpenDescriptorCount(), descriptors);
        run.status = static_cast<int>(outcome.status);
        run.err = MessageText(outcome);
        run.output = fixture::ReadFile(prefix);
        return run;
    };
    const InProcessRun reference = runOn(1, false);
    for (const int threads : {1, 3}) {
        const InProcessRun fast = runOn(threads, true);
        EXPECT_EQ(fast.status, reference.status) << threads << " threads";
        EXPECT_EQ(fast.err, reference.err) << threads << " threads";
        EXPECT_TRUE(fast.output == reference.output)
            << "other output bytes on the fast path on " << threads << " threads";
    }
    return reference;
}

// What libbzip2 makes of a segment file, decompressing it stream after stream one byte a call, so
// that every byte produced before damage is noticed counts, also those of a block whose check
// value then turns out wrong: the tool, which reads larger pieces, can only have been given a
// prefix of them.
fixture::Decompression Decompressed(const std::string& file) {
    fixture::DecompressOptions options;
    options.bytesPerCall = 1;
    return fixture::Decompress(file, options);
}

// Expects `output` to be what a run that failed wrote before its failure: the intact run's output
// `good` up to some length, where the total header length (bytes 4..7) is patched only once the
// header is complete; before that it holds the first segment's own value `unpatched`.
void ExpectWrittenBeforeFailure(const std::string& output, const std::string& good,
                                bool headerComplete, std::uint32_t unpatched) {
    ASSERT_LE(output.size(), good.size());
    std::string expected = good.substr(0, output.size());
    if (!headerComplete && expected.size() >= 8) expected.replace(4, 4, U32(unpatched));
    EXPECT_EQ(output, expected);
}

// Segments 1 and 2 of NC 4 x NL 2, each in two streams split inside its image data; one of them is
// damaged in every way that `damage` enumerates.
class DamagedSegment : public ::testing::Test {
protected:
    void SetUp() override {
        for (int number = 1; number <= 2; ++number) {
            content_[number] = TypicalContent(number);
            const std::size_t h = content_[number].size() - 16;
            intact_[number] = fixture::CompressPieces(content_[number], {h + 5});
            fixture::WriteFile(dir_.path / SegmentName(number), intact_[number]);
        }
        const InProcessRun good = RunInProcess(dir_.path);
        ASSERT_EQ(good.status, 0);
        ASSERT_EQ(good.err, "Normal end (1-2).\n");
        good_ = good.output;
        unpatched_ = static_cast<std::uint32_t>(Header(TypicalRecords(1, 4, 2)).size());
    }

    // Runs the join with segment `number` replaced by `damaged`, checks what every such run must
    // show, and tells what libbzip2 delivered. Damage that libbzip2 cannot notice leaves the
    // decompressed bytes as they were (bits of a coding table that the block does not use, for
    // instance): the join succeeds as the intact one. Otherwise status 3 with one of the read
    // messages, for the damaged segment when libbzip2 delivered no altered bytes (`clean`), and the
    // output as far as it can be known.
    enum class Seen { kUnnoticed, kTrueBytes, kAlteredBytes };
    struct DamagedRun {
        Seen seen;
        InProcessRun run;
    };

    DamagedRun RunDamaged(int number, const std::string& damaged) {
        fixture::WriteFile(dir_.path / SegmentName(number), damaged);
        const InProcessRun run = RunInProcess(dir_.path);
        fixture::WriteFile(dir_.path / SegmentName(number), intact_[number]);
        const fixture::Decompression decompressed = Decompressed(damaged);
        if (decompressed.sound && decompressed.bytes == content_[number]) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "Normal end (1-2).\n");
            EXPECT_EQ(run.output, good_);
            return {Seen::kUnnoticed, run};
        }
        const bool clean = content_[number].rfind(decompressed.bytes, 0) == 0;
        EXPECT_EQ(run.status, 3);
        std::set<std::string> allowed = {"", Message("read header(%d) error!\n", number),
                                         Message("read image(%d) error!\n", number)};
        if (!clean) {
            // Altered header fields of one segment can make the other fail.
            const int other = 3 - number;
            allowed.insert(Message("read header(%d) error!\n", other));
            allowed.insert(Message("read image(%d) error!\n", other));
        }
        EXPECT_EQ(allowed.count(run.err), 1u) << run.err;
        const bool headerComplete = run.err.rfind("read image(", 0) == 0;
        if (clean) {
            ExpectWrittenBeforeFailure(run.output, good_, headerComplete, unpatched_);
        } else if (headerComplete) {
            ExpectRecordsAddUp(run.output);
        }
        return {clean ? Seen::kTrueBytes : Seen::kAlteredBytes, run};
    }

    // The output starts with a combined header whose records add up to its total header length.
    static void ExpectRecordsAddUp(const std::string& output) {
        ASSERT_GE(output.size(), 16u);
        const std::uint32_t total = fixture::TotalHeaderLengthOf(output);
        ASSERT_LE(total, output.size());
        const std::vector<std::string> records = fixture::HeaderRecords(output, total);
        ASSERT_FALSE(records.empty());
        std::size_t sum = 0;
        for (const std::string& record : records) sum += record.size();
        EXPECT_EQ(sum, total);
        EXPECT_GE(static_cast<unsigned char>(records.back()[0]), 132);
    }

    fixture::TempDir dir_;
    std::string content_[3];
    std::string intact_[3];
    std::string good_;
    std::uint32_t unpatched_ = 0;
};

// Cut at every offset: libbzip2 delivers a prefix of the content, so the output is a prefix of the
// intact run's output, growing with the cut, and the run fails in the header pass or, once the
// header is all there, in the image pass.
TEST_F(DamagedSegment, CutAtEveryOffset) {
    for (int number = 1; number <= 2; ++number) {
        std::set<std::string> messages;
        std::size_t previous = 0;
        for (std::size_t cut = 0; cut < intact_[number].size(); ++cut) {
            SCOPED_TRACE("segment " + std::to_string(number) + " cut at " + std::to_string(cut));
            const DamagedRun damaged = RunDamaged(number, intact_[number].substr(0, cut));
            EXPECT_EQ(damaged.seen, Seen::kTrueBytes);
            EXPECT_GE(damaged.run.output.size(), previous);
            previous = damaged.run.output.size();
            messages.insert(damaged.run.err);
            if (HasFailure()) return;
        }
        EXPECT_EQ(messages, (std::set<std::string>{Message("read header(%d) error!\n", number),
                                                   Message("read image(%d) error!\n", number)}));
    }
}

// Every byte flipped in turn. Where libbzip2 delivered only true bytes before noticing the damage,
// the output is a prefix of the intact run's; otherwise altered header bytes may have been written
// as they came, and the combined header, when complete, still adds up.
TEST_F(DamagedSegment, EveryByteFlipped) {
    std::set<Seen> seen;
    for (int number = 1; number <= 2; ++number) {
        for (std::size_t at = 0; at < intact_[number].size(); ++at) {
            SCOPED_TRACE("segment " + std::to_string(number) + " byte " + std::to_string(at));
            std::string damaged = intact_[number];
            damaged[at] = static_cast<char>(~damaged[at]);
            seen.insert(RunDamaged(number, damaged).seen);
            if (HasFailure()) return;
        }
    }
    // The fixture reaches both kinds of failure.
    EXPECT_EQ(seen.count(Seen::kTrueBytes), 1u);
    EXPECT_EQ(seen.count(Seen::kAlteredBytes), 1u);
}

// Header records of every type with a record length of 0, 1 or 2 (the body read fails: status 3,
// no message), 3 (an empty body: too short for a primary header, an image structure or a segment
// identification record, fine for every other type) and the shortest length that its type takes.
// The record stands after the image structure record of a minimal header, in the first or in the
// later of two segments; the output is compared byte for byte.
TEST(Fault, EveryRecordTypeAtShortLengths) {
    const std::string image1 = ImageBytes(1, 16);
    const std::string image2 = ImageBytes(2, 16);
    // The types that take more than an empty body, or that the combined header holds changed when
    // they stand in segment 1: the shortest record of the type, and that record as the combined
    // header holds it, for M = 2. The primary header names its segment's header as its total
    // header length: the primary header, the image structure, itself and the closing record
    // (16 + 9 + 16 + 5 bytes).
    struct Special {
        int type;
        std::string shortest;
        std::string combined;
    };
    const Special specials[] = {
        {0, fixture::PrimaryHeader(46, 123), fixture::PrimaryHeader(46, 246)},
        {1, Record(1, "\x10" + U16(4) + U16(2)), Record(1, "\x10" + U16(4) + U16(4))},
        {4, Record(4, ""), Record(4, "HRIT_MTSAT1_")},
        {128, Record(128, "\x05\x0A" + U16(9)), Record(128, std::string("\0\1\0\1", 4))},
    };
    fixture::TempDir dir;
    for (int where = 1; where <= 2; ++where) {
        for (int type = 0; type <= 255; ++type) {
            const Special* special = nullptr;
            for (const Special& candidate : specials) {
                if (candidate.type == type) special = &candidate;
            }
            const std::string shortest = special ? special->shortest : Record(type, "");
            std::set<std::uint32_t> lengths = {0, 1, 2, 3,
                                               static_cast<std::uint32_t>(shortest.size())};
            for (const std::uint32_t length : lengths) {
                SCOPED_TRACE("type " + std::to_string(type) + ", length " + std::to_string(length) +
                             ", in segment " + std::to_string(where));
                // The record under test.
                const std::string tested = length == shortest.size()
                                               ? shortest
                                               : fixture::RecordWithLength(type, length, "");
                std::string headers[3];
                for (int number = 1; number <= 2; ++number) {
                    std::vector<std::string> records = {fixture::PrimaryHeader(0, 128),
                                                        fixture::ImageStructure(4, 2),
                                                        Record(132, "Q" + std::to_string(number))};
                    if (number == where) records.insert(records.begin() + 2, tested);
                    headers[number] = Header(records);
                }
                fixture::WriteFile(dir.path / SegmentName(1), Compress(headers[1] + image1));
                fixture::WriteFile(dir.path / SegmentName(2), Compress(headers[2] + image2));
                const InProcessRun run = RunInProcess(dir.path);

                // Segment 1's primary header and image structure as written for M = 2.
                std::string written =
                    fixture::PrimaryHeader(0, 256) + fixture::ImageStructure(4, 4);
                if (length < shortest.size()) {
                    EXPECT_EQ(run.status, 3);
                    EXPECT_EQ(run.err,
                              length < 3 ? "" : Message("read header(%d) error!\n", where));
                    written.replace(4, 4, U32(static_cast<std::uint32_t>(headers[1].size())));
                    EXPECT_EQ(run.output, written);
                    continue;
                }
                // The combined header: segment 1's records of type 0..128, the merged records
                // (here the tested one alone), the closing record of segment 2.
                std::string fromSegment1;
                std::string merged;
                std::string closing = Record(132, "Q2");
                if (type == 130 || type == 131) {
                    merged = tested;
                } else if (type >= 132) {
                    if (where == 2) closing = tested;
                } else if (where == 1 && type != 129) {
                    fromSegment1 = special ? special->combined : tested;
                }
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.err, "Normal end (1-2).\n");
                EXPECT_EQ(run.output,
                          Header({written, fromSegment1, merged, closing}) + image1 + image2);
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
