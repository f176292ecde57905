// Faults of the disk and of the input, end to end: a full disk, an output that cannot be
// repositioned, segments that vanish or are directories, decompressing streams that cannot be
// opened, damaged bzip2 data, and header records too short for their type. Whatever happens, the
// run ends with a documented status and message, and the output holds exactly what was written
// before the failure.
#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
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
using fixture::TypicalRecords;
using fixture::U16;
using fixture::U32;
using fixture::U64;

std::string SegmentName(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "img_0%02d.bz2", number);
    return name;
}

std::string Message(const char* format, int number) {
    char text[64];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

// Decompressed segment `number`: typical records for NC x NL, then NC x NL x 2 image bytes.
std::string Content(int number, std::uint16_t columns = 4, std::uint16_t lines = 2) {
    return Header(TypicalRecords(number, columns, lines)) +
           ImageBytes(number, std::size_t{columns} * lines * 2);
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

// Sets an environment variable for the lifetime of the object (the runs of the binary inherit it).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The fault shim (tests/fault_shim.cc) preloaded into the runs of the binary for the lifetime of
// the object; a variable of its own chooses the fault.
class PreloadedShim {
public:
    PreloadedShim() = default;

private:
    static std::string AsanOptions() {
        // A sanitizer build wants its runtime first among the loaded libraries.
        const char* options = std::getenv("ASAN_OPTIONS");
        return std::string(options ? options : "") + ":verify_asan_link_order=0";
    }

    ScopedEnv preload_{"LD_PRELOAD", VELMAROD_FAULT_SHIM};
    ScopedEnv asanOptions_{"ASAN_OPTIONS", AsanOptions()};
};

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
         {{1, Content(1)}, {2, WithBody(2, 131, big)}},
         "write time error!\n"},
        {"a long closing record",
         {{1, Content(1)}, {2, WithBody(2, 132, big)}},
         "write quality error!\n"},
        {"long image lines",
         {{1, Content(1, 6000, 2)}, {2, Content(2, 6000, 2)}},
         "write image(1) error!\n"},
        {"long fill lines", {{2, Content(2, 6000, 2)}}, "write image(1) error!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        for (const auto& [number, content] : c.segments) {
            fixture::WriteFile(dir.path / SegmentName(number), Compress(content));
        }
        fs::create_symlink("/dev/full", dir.path / "img_");
        ExpectOutcome(fixture::RunVelmarod(dir.path, {"img_"}), 4, c.err);
        EXPECT_EQ(fs::read_symlink(dir.path / "img_"), "/dev/full");
    }
}

// The output is a named pipe: the combined header goes through it, but the total header length
// cannot be patched, since the output cannot be repositioned. Status 4, no message; the reader got
// the whole combined header with the first segment's own total header length.
TEST(Fault, OutputThatCannotBeRepositioned) {
    fixture::TempDir dir;
    fixture::WriteFile(dir.path / SegmentName(1), Compress(Content(1)));
    fixture::WriteFile(dir.path / SegmentName(2), Compress(Content(2)));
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

    fixture::TempDir plain;  // the same join into a regular file
    fixture::WriteFile(plain.path / SegmentName(1), Compress(Content(1)));
    fixture::WriteFile(plain.path / SegmentName(2), Compress(Content(2)));
    ASSERT_EQ(fixture::RunVelmarod(plain.path, {"img_"}).status, 0);
    const std::string joined = fixture::ReadFile(plain.path / "img_");
    const std::uint32_t headerLength =
        static_cast<std::uint32_t>(Header(TypicalRecords(1, 4, 2)).size());
    std::string expected = joined.substr(0, joined.size() - 32);  // the combined header
    expected.replace(4, 4, U32(headerLength));
    EXPECT_EQ(received, expected);
}

// A segment file that vanishes after discovery found it. The tool opens every present segment
// three times (discovery, header pass, image pass); the preloaded shim removes the file just before
// the chosen one of these opens.
TEST(Fault, SegmentVanishesDuringTheRun) {
    const std::string header123 = [] {
        fixture::TempDir dir;
        for (int number = 1; number <= 3; ++number) {
            fixture::WriteFile(dir.path / SegmentName(number), Compress(Content(number)));
        }
        const fixture::RunResult run = fixture::RunVelmarod(dir.path, {"img_"});
        EXPECT_EQ(run.status, 0);
        const std::string joined = fixture::ReadFile(dir.path / "img_");
        return joined.substr(0, joined.size() - 48);
    }();
    const std::string fill(16, '\xFF');

    struct Case {
        const char* name;
        int number;  // the segment that vanishes
        int open;    // before its k-th open
        int status;
        std::string err;
        std::string output;  // of a failed run
    };
    const Case cases[] = {
        {"before discovery: a missing segment", 2, 1, 0, "Normal end (1-3).\n", ""},
        {"the first segment before the header pass", 1, 2, 2, "open input(1) file error!\n", ""},
        {"a later segment before the header pass", 2, 2, 2, "open input(2) file error!\n",
         Segment1Records(3)},
        {"the first segment before the image pass", 1, 3, 2, "", header123},
        {"the last segment before the image pass", 3, 3, 2, "",
         header123 + ImageBytes(1, 16) + ImageBytes(2, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        for (int number = 1; number <= 3; ++number) {
            fixture::WriteFile(dir.path / SegmentName(number), Compress(Content(number)));
        }
        const PreloadedShim shim;
        const ScopedEnv vanish("VELMAROD_VANISH",
                               std::to_string(c.open) + ":" + SegmentName(c.number));
        ExpectOutcome(fixture::RunVelmarod(dir.path, {"img_"}), c.status, c.err);
        EXPECT_FALSE(fs::exists(dir.path / SegmentName(c.number)));
        const std::string output = fixture::ReadFile(dir.path / "img_");
        if (c.status == 0) {
            // Segment 2 missing from the start: its band is fill.
            EXPECT_EQ(output.substr(output.size() - 48),
                      ImageBytes(1, 16) + fill + ImageBytes(3, 16));
        } else {
            EXPECT_EQ(output, c.output);
        }
    }
}

// libbzip2 cannot open a decompressing stream (no memory for its handle) at the k-th open of the
// run, counted over all segments; the preloaded shim makes that call fail. Every present segment
// has a stream opened in the header pass, one in the image pass, and one more after each of its
// streams ends there (the one after its last stream is closed unread). The header pass reports its
// failure, the image pass fails silently, both with status 2; the output keeps what was written.
TEST(Fault, StreamCannotBeOpened) {
    using Files = std::vector<std::pair<int, std::string>>;  // number, compressed content
    const std::string content1 = Content(1);
    const Files one = {{1, Compress(content1)}};
    const Files twoStreams = {{1, fixture::CompressPieces(content1, {content1.size() - 16 + 5})}};
    const Files two = {{1, Compress(Content(1))}, {2, Compress(Content(2))}};
    const auto joined = [](const Files& files) {
        fixture::TempDir dir;
        for (const auto& [number, compressed] : files) {
            fixture::WriteFile(dir.path / SegmentName(number), compressed);
        }
        EXPECT_EQ(fixture::RunVelmarod(dir.path, {"img_"}).status, 0);
        return fixture::ReadFile(dir.path / "img_");
    };
    const std::string joined1 = joined(one);
    const std::string header1 = joined1.substr(0, joined1.size() - 16);
    const std::string joined12 = joined(two);
    const std::string header12 = joined12.substr(0, joined12.size() - 32);
    const std::string image1 = ImageBytes(1, 16);

    struct Case {
        const char* name;
        const Files& files;
        int call;  // the failing call of BZ2_bzReadOpen, counted from 1
        int status;
        std::string err;
        std::string output;
    };
    const Case cases[] = {
        {"the header pass's open", one, 1, 2, "open input(1) file error!\n", ""},
        {"the image pass's first open", one, 2, 2, "", header1},
        {"the open after the segment's last stream", one, 3, 2, "", joined1},
        {"the open between two streams of a segment", twoStreams, 3, 2, "",
         header1 + image1.substr(0, 5)},
        {"the open after the second of two streams", twoStreams, 4, 2, "", joined1},
        {"the header pass's open of a later segment", two, 2, 2, "open input(2) file error!\n",
         Segment1Records(2)},
        {"the image pass's first open of a later segment", two, 5, 2, "", header12 + image1},
        {"the open after the last segment's last stream", two, 6, 2, "", joined12},
        {"no seventh open in a run of two segments", two, 7, 0, "Normal end (1-2).\n", joined12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        for (const auto& [number, compressed] : c.files) {
            fixture::WriteFile(dir.path / SegmentName(number), compressed);
        }
        const PreloadedShim shim;
        const ScopedEnv failing("VELMAROD_FAIL_BZREADOPEN", std::to_string(c.call));
        ExpectOutcome(fixture::RunVelmarod(dir.path, {"img_"}), c.status, c.err);
        EXPECT_EQ(fixture::ReadFile(dir.path / "img_"), c.output);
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
            fixture::WriteFile(dir.path / SegmentName(number), Compress(Content(number)));
        }
        fs::create_directory(dir.path / SegmentName(c.directory));
        ExpectOutcome(fixture::RunVelmarod(dir.path, {"img_"}), 3, c.err);
        const std::string output = fixture::ReadFile(dir.path / "img_");
        EXPECT_EQ(output, c.writesSegment1 ? Segment1Records(3) : "");
    }
}

// The following cases run the tool in-process, for speed: each makes hundreds of runs.

struct InProcessRun {
    int status = -1;
    std::string err;
    std::string output;
};

int OpenDescriptors() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        static_cast<void>(entry);
        ++count;
    }
    return count;
}

// Runs the tool on the prefix `directory`/img_ and expects it to leave no file open.
InProcessRun RunInProcess(const fs::path& directory) {
    const std::string prefix = (directory / "img_").string();
    const char* argv[] = {"velmarod", prefix.c_str(), nullptr};
    const int descriptors = OpenDescriptors();
    InProcessRun run;
    const Outcome outcome = Join(2, argv);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    run.status = static_cast<int>(outcome.status);
    run.err = MessageText(outcome);
    run.output = fixture::ReadFile(prefix);
    return run;
}

// What libbzip2 makes of a segment file, decompressing it stream after stream.
struct Decompression {
    std::string bytes;  // produced up to the first damage noticed (see Decompressed)
    bool sound = true;  // every stream ended with its checks passed, and nothing follows them
};

// Decompresses `file` one byte a call, so that every byte produced before damage is noticed
// counts, also those of a block whose check value then turns out wrong: the tool, which reads
// larger pieces, can only have been given a prefix of them.
Decompression Decompressed(const std::string& file) {
    std::string input = file;
    Decompression result;
    char* next = input.data();
    unsigned available = static_cast<unsigned>(input.size());
    char buffer[1];
    while (available > 0) {
        bz_stream stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init");
        stream.next_in = next;
        stream.avail_in = available;
        int status = BZ_OK;
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            status = BZ2_bzDecompress(&stream);
            if ((status == BZ_OK || status == BZ_STREAM_END) && stream.avail_out == 0) {
                result.bytes += buffer[0];
            }
        } while (status == BZ_OK && (stream.avail_in > 0 || stream.avail_out == 0));
        next = stream.next_in;
        available = stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        if (status != BZ_STREAM_END) {
            result.sound = false;
            break;
        }
    }
    return result;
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
            content_[number] = Content(number);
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
        const Decompression decompressed = Decompressed(damaged);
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
        std::uint32_t total = 0;
        for (std::size_t i = 4; i < 8; ++i) {
            total = total << 8 | static_cast<unsigned char>(output[i]);
        }
        ASSERT_LE(total, output.size());
        std::size_t at = 0;
        while (at + 3 <= total) {
            const int type = static_cast<unsigned char>(output[at]);
            const std::size_t length = static_cast<unsigned char>(output[at + 1]) * 256u +
                                       static_cast<unsigned char>(output[at + 2]);
            ASSERT_GE(length, 3u);
            at += length;
            if (type >= 132) break;
        }
        EXPECT_EQ(at, total);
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
    // The shortest body that each type takes.
    const auto shortestBody = [](int type, std::uint32_t headerLength) -> std::string {
        switch (type) {
            case 0:
                return std::string(1, '\0') + U32(headerLength) + U64(123);
            case 1:
                return "\x10" + U16(4) + U16(2);
            case 128:
                return "\x05\x0A" + U16(9);
            default:
                return "";
        }
    };
    fixture::TempDir dir;
    for (int where = 1; where <= 2; ++where) {
        for (int type = 0; type <= 255; ++type) {
            const std::string shortest = Record(type, shortestBody(type, 0));
            std::set<std::uint32_t> lengths = {0, 1, 2, 3,
                                               static_cast<std::uint32_t>(shortest.size())};
            for (const std::uint32_t length : lengths) {
                SCOPED_TRACE("type " + std::to_string(type) + ", length " + std::to_string(length) +
                             ", in segment " + std::to_string(where));
                // The record under test, with the header length that a primary header must name
                // filled in below.
                std::string tested = length == shortest.size()
                                         ? shortest
                                         : fixture::RecordWithLength(type, length, "");
                std::string headers[3];
                for (int number = 1; number <= 2; ++number) {
                    std::vector<std::string> records = {fixture::PrimaryHeader(0, 128),
                                                        fixture::ImageStructure(4, 2),
                                                        Record(132, "Q" + std::to_string(number))};
                    if (number == where) records.insert(records.begin() + 2, tested);
                    headers[number] = Header(records);
                    if (number == where && type == 0 && length == 16) {
                        headers[number].replace(
                            16 + 9 + 4, 4, U32(static_cast<std::uint32_t>(headers[number].size())));
                        tested = headers[number].substr(16 + 9, 16);
                    }
                }
                fixture::WriteFile(dir.path / SegmentName(1), Compress(headers[1] + image1));
                fixture::WriteFile(dir.path / SegmentName(2), Compress(headers[2] + image2));
                const InProcessRun run = RunInProcess(dir.path);

                // Segment 1's primary header and image structure as written for M = 2.
                std::string written =
                    fixture::PrimaryHeader(0, 256) + fixture::ImageStructure(4, 4);
                const bool tooShort =
                    length < 3 || (length == 3 && (type == 0 || type == 1 || type == 128));
                if (tooShort) {
                    EXPECT_EQ(run.status, 3);
                    EXPECT_EQ(run.err,
                              length < 3 ? "" : Message("read header(%d) error!\n", where));
                    written.replace(4, 4, U32(static_cast<std::uint32_t>(headers[1].size())));
                    EXPECT_EQ(run.output, written);
                    continue;
                }
                // The combined header: segment 1's records of type 0..128 as adjusted, the merged
                // records, the closing record of segment 2.
                std::vector<std::string> combined = {written};
                std::string merged;
                std::string closing = Record(132, "Q2");
                if (type == 130 || type == 131) {
                    merged = tested;
                } else if (type >= 132 && where == 2) {
                    closing = tested;  // it ends segment 2's header
                } else if (where == 1 && type <= 128) {
                    switch (type) {
                        case 0:
                            combined.push_back(tested.substr(0, 8) + U64(246));
                            break;
                        case 1:
                            combined.push_back(Record(1, "\x10" + U16(4) + U16(4)));
                            break;
                        case 4:
                            combined.push_back(Record(4, "HRIT_MTSAT1_"));
                            break;
                        case 128:
                            combined.push_back(Record(128, std::string("\0\1\0\1", 4)));
                            break;
                        default:
                            combined.push_back(tested);
                    }
                }
                combined.push_back(merged);
                combined.push_back(closing);
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.err, "Normal end (1-2).\n");
                EXPECT_EQ(run.output, Header(combined) + image1 + image2);
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
