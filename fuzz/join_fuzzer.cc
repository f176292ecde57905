// Fuzz target: one input (see fuzz_input.h) becomes up to ten segment files in a private
// directory, and the whole tool runs on them in-process, once on one thread and once on several.
// Besides the sanitizers, every run is checked against the tool's contract: the same status,
// message and output bytes whatever the number of threads, a documented exit status with exactly
// one of the messages that belong to it, no file left open, and on success (or on a failure in the
// image pass) a combined header whose records add up to the total header length written at
// offset 4.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "driver/run.h"
#include "fixture.h"
#include "fuzz_input.h"

namespace {

namespace fs = std::filesystem;

// More decompressed bytes than this in a raw segment file (a bzip2 "bomb") only costs time.
constexpr std::size_t kMaxRawExpansion = 4 << 20;
// The largest output file; writes beyond it fail (EFBIG), so huge fill bands end quickly.
constexpr rlim_t kMaxOutputSize = 4 << 20;

[[noreturn]] void Broken(const std::string& what) {
    std::fprintf(stderr, "contract broken: %s\n", what.c_str());
    std::abort();
}

// The private directory of this process, made on first use and removed at exit. Its name is kept
// in static storage that is never destroyed, since the removal runs among the exit handlers.
char workspaceName[64];

void RemoveWorkspace() {
    std::error_code ignored;
    fs::remove_all(workspaceName, ignored);
}

const fs::path& Workspace() {
    static const fs::path path = [] {
        const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::snprintf(workspaceName, sizeof workspaceName, "%s/velmarod-fuzz-XXXXXX", base);
        if (mkdtemp(workspaceName) == nullptr) Broken("no workspace");
        std::atexit(RemoveWorkspace);
        signal(SIGXFSZ, SIG_IGN);  // a write beyond kMaxOutputSize fails instead of killing us
        return fs::path(workspaceName);
    }();
    return path;
}

// Whether the bzip2 streams of `file` decompress to more than `cap` bytes in all.
bool ExpandsBeyond(const std::string& file, std::size_t cap) {
    fixture::DecompressOptions options;
    options.cap = cap;
    return fixture::Decompress(file, options).bytes.size() > cap;
}

std::string Format(const char* format, int number) {
    char text[64];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

// Every message that may come with `status` for a run over the segments `present` (numbers).
std::set<std::string> AllowedMessages(ExitStatus status, const std::set<int>& present) {
    const int first = *present.begin();
    const int last = *present.rbegin();
    std::set<std::string> allowed;
    switch (status) {
        case ExitStatus::kNormal: {
            char text[64];
            std::snprintf(text, sizeof text, kNormalEnd, first, last);
            allowed.insert(text);
            break;
        }
        case ExitStatus::kSegmentOpen:
            allowed.insert("");
            for (const int n : present) allowed.insert(Format(kOpenInputError, n));
            break;
        case ExitStatus::kSegmentRead:
            allowed.insert("");
            for (const int n : present) {
                allowed.insert(Format(kReadHeaderError, n));
                allowed.insert(Format(kReadImageError, n));
            }
            break;
        case ExitStatus::kOutputWrite:
            allowed = {"",
                       kWriteHeaderError,
                       kWriteCompensationError,
                       kWriteTimeError,
                       kWriteQualityError,
                       kWriteOutputError};
            for (int n = 1; n <= last; ++n) allowed.insert(Format(kWriteImageError, n));
            break;
        default:  // the output can always be created here, and a segment is always present
            break;
    }
    return allowed;
}

// The output starts with a complete combined header: a primary header whose total header length
// is the sum of the records up to a closing record, none of them of type 129.
void CheckCombinedHeader(const std::string& output) {
    if (output.size() < 16 || output[0] != 0) Broken("no primary header at the start");
    const std::uint32_t total = fixture::TotalHeaderLengthOf(output);
    if (total > output.size()) Broken("header length beyond the output");
    std::size_t sum = 0;
    int lastType = -1;
    for (const std::string& record : fixture::HeaderRecords(output, total)) {
        lastType = static_cast<unsigned char>(record[0]);
        if (record.size() > 32767) Broken("a record length out of range");
        if (lastType == 129) Broken("a type-129 record in the combined header");
        sum += record.size();
    }
    if (sum != total || lastType < 132) Broken("records do not add up to the header length");
}

// The threads of the third run of each input.
constexpr int kSeveralThreads = 3;

// What one run of the tool gave.
struct Joined {
    ExitStatus status = ExitStatus::kNormal;
    std::string err;     // the message
    std::string output;  // the output file's bytes
};

// Runs the tool in-process on `prefix` with `threads` threads, with the fast path or by the passes
// on one thread alone, its output limited to kMaxOutputSize, and checks that it leaves no file
// open.
Joined JoinOn(const std::string& prefix, int threads, bool fastPath) {
    std::error_code ignored;
    if (!fs::is_symlink(prefix, ignored)) fs::remove(prefix, ignored);
    const int descriptors = fixture::OpenDescriptorCount();
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    limited.rlim_cur = std::min(previous.rlim_max, kMaxOutputSize);
    setrlimit(RLIMIT_FSIZE, &limited);
    const char* argv[] = {"velmarod", prefix.c_str(), nullptr};
    const Outcome outcome = Join(2, argv, threads, fastPath);
    setrlimit(RLIMIT_FSIZE, &previous);
    if (fixture::OpenDescriptorCount() != descriptors) Broken("a file was left open");
    Joined joined;
    joined.status = outcome.status;
    joined.err = MessageText(outcome);
    if (!fs::is_symlink(prefix, ignored)) joined.output = fixture::ReadFile(prefix);
    return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& dir = Workspace();
    const std::string prefix = (dir / "img_").string();
    const fuzzinput::Input input = fuzzinput::Decode(data, size);

    std::error_code ignored;
    fs::remove(prefix, ignored);
    std::set<int> present;
    std::size_t chunk = 0;
    for (int p = 0; p < fuzzinput::kSegments; ++p) {
        const std::string path = fixture::SegmentFile(prefix, p + 1);
        fs::remove(path, ignored);
        if ((input.presence >> p & 1) == 0) continue;
        present.insert(p + 1);
        std::string file;
        if (chunk < input.chunks.size()) {
            const fuzzinput::Chunk& c = input.chunks[chunk++];
            if (c.raw && ExpandsBeyond(c.content, kMaxRawExpansion)) return 0;
            file = fuzzinput::SegmentFile(c);
        }
        fixture::WriteFile(path, file);
    }
    if (input.fullDisk) fs::create_symlink("/dev/full", prefix);

    // The passes on one thread with libbzip2 are the reference; the fast path, on one thread and
    // on several, must give exactly its results.
    const Joined one = JoinOn(prefix, 1, false);
    for (const int threads : {1, kSeveralThreads}) {
        const Joined fast = JoinOn(prefix, threads, true);
        const std::string with = "with the fast path on " + std::to_string(threads) + " threads: ";
        if (fast.status != one.status || fast.err != one.err) {
            Broken(with + "status " + std::to_string(static_cast<int>(fast.status)) + " '" +
                   fast.err + "' instead of " + std::to_string(static_cast<int>(one.status)) +
                   " '" + one.err + "'");
        }
        if (fast.output != one.output) Broken(with + "other output bytes");
    }
    const ExitStatus status = one.status;
    const std::string& err = one.err;

    if (AllowedMessages(status, present).count(err) == 0) {
        Broken("status " + std::to_string(static_cast<int>(status)) + " with message '" + err +
               "'");
    }
    if (input.fullDisk) {
        if (status == ExitStatus::kNormal) Broken("success on a full disk");
        return 0;
    }
    const bool imagePassReached =
        status == ExitStatus::kNormal || status == ExitStatus::kSegmentOpen ||
        err.rfind("read image(", 0) == 0 || err.rfind("write image(", 0) == 0;
    if (imagePassReached) CheckCombinedHeader(one.output);
    return 0;
}
