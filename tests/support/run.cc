// Runs of a program in a process of its own, with its standard output and error captured.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>

#include "fixture.h"

extern char** environ;

namespace fixture {

namespace {

// What the child needs, prepared before the fork: after it, the child calls only functions that
// are safe there (no memory is allocated).
struct ChildPlan {
    std::string program;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string directory;
    std::string paths[3];  // where descriptors 0..2 go
    int flags[3] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC};
    int closed = 0;
    std::vector<std::pair<int, rlim_t>> limits;
    int user = -1;
    unsigned alarmSeconds = 0;
    std::string failure;  // said on standard error when the program cannot be started
};

// This process's environment with `settings` set over it, as "NAME=value" entries.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& setting : settings) replaced = replaced || setting.first == name;
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : settings) entries.push_back(name + "=" + value);
    return entries;
}

// Closes every descriptor from `first` on.
void CloseFrom(int first) {
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    rlimit limit{};
    const rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < most && fd < 65536; ++fd) {
        close(static_cast<int>(fd));
    }
}

[[noreturn]] void StartChild(const ChildPlan& plan) {
    // A descriptor opened here lands on the lowest free number, which is below 3 when this
    // process has one of 0..2 closed: each is moved above 2 before 0..2 are set up.
    int sources[3] = {-1, -1, -1};
    for (int d = 0; d < 3; ++d) {
        if ((plan.closed >> d & 1) != 0) continue;
        sources[d] = open(plan.paths[d].c_str(), plan.flags[d], 0600);
        if (sources[d] >= 0 && sources[d] < 3) sources[d] = fcntl(sources[d], F_DUPFD, 3);
        if (sources[d] < 0) _exit(127);
    }
    for (int d = 0; d < 3; ++d) {
        if (sources[d] < 0) {
            close(d);
        } else if (dup2(sources[d], d) < 0) {
            _exit(127);
        }
    }
    CloseFrom(3);
    if (chdir(plan.directory.c_str()) != 0) _exit(127);
    for (const auto& [resource, value] : plan.limits) {
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) != 0) _exit(127);
    }
    if (plan.user >= 0) {
        const auto id = static_cast<uid_t>(plan.user);
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(127);
    }
    if (plan.alarmSeconds > 0) alarm(plan.alarmSeconds);  // kept across execve
    execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    const ssize_t ignored = write(2, plan.failure.data(), plan.failure.size());
    static_cast<void>(ignored);
    _exit(127);
}

}  // namespace

RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::filesystem::path& directory, const RunOptions& options) {
    // Standard output and error go to files beside the run, so that neither can block.
    const TempDir capture;
    ChildPlan plan;
    plan.program = std::filesystem::absolute(program).string();
    std::vector<std::string> words{plan.program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (std::string& word : words) plan.argv.push_back(word.data());
    plan.argv.push_back(nullptr);
    std::vector<std::string> environment = ChildEnvironment(options.environment);
    for (std::string& entry : environment) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    plan.directory = directory.string();
    plan.paths[0] = "/dev/null";
    plan.paths[1] = (capture.path / "out").string();
    plan.paths[2] = (capture.path / "err").string();
    plan.closed = options.closedDescriptors;
    plan.limits = options.limits;
    plan.user = geteuid() == 0 ? options.user : -1;
    plan.alarmSeconds = options.alarmSeconds;
    plan.failure = "cannot start " + plan.program + "\n";

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) StartChild(plan);
    int wstatus = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(child, &wstatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) throw std::runtime_error("waitpid");
    RunResult result;
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    result.out = ReadFile(plan.paths[1]);
    result.err = ReadFile(plan.paths[2]);
    return result;
}

namespace {

// A copy of the built tool that every user may run: the build tree may lie where only its owner
// can reach. Made once, in a directory that lives as long as the test program.
const std::filesystem::path& ToolForAnyUser() {
    static const TempDir directory;
    static const std::filesystem::path copy = [] {
        namespace fs = std::filesystem;
        const fs::path path = directory.path / "velmarod";
        fs::copy_file(VELMAROD_BINARY, path);
        fs::permissions(directory.path, fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return path;
    }();
    return copy;
}

// The program that the tool is started with: VELMAROD_TEST_LAUNCHER from this process's
// environment where it is set and not empty, else the one that the build was configured with;
// empty for none.
const std::string& Launcher() {
    static const std::string launcher = [] {
        const char* set = std::getenv("VELMAROD_TEST_LAUNCHER");
        return std::string(set != nullptr && *set != '\0' ? set : VELMAROD_LAUNCHER);
    }();
    return launcher;
}

}  // namespace

bool RunsWithoutLauncher() { return Launcher().empty(); }

std::filesystem::path VelmarodBinary() { return VELMAROD_BINARY; }

RunResult RunVelmarod(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments, const RunOptions& options) {
    if (options.user >= 0 && geteuid() == 0) {
        return Run(ToolForAnyUser(), arguments, directory, options);
    }
    const std::string& launcher = Launcher();
    if (launcher.empty() && options.measurePeak) {
        // GNU time, a small process, forks the tool and reports its peak from wait4.
        const TempDir measure;
        const std::string report = (measure.path / "peak").string();
        std::vector<std::string> timed{"-f", "%M", "-o", report, VELMAROD_BINARY};
        timed.insert(timed.end(), arguments.begin(), arguments.end());
        RunResult result = Run("/usr/bin/time", timed, directory, options);
        const std::string peak = ReadFile(report);
        if (!peak.empty()) result.peakKilobytes = std::stol(peak);
        return result;
    }
    if (launcher.empty()) return Run(VELMAROD_BINARY, arguments, directory, options);
    std::vector<std::string> withTool{VELMAROD_BINARY};
    withTool.insert(withTool.end(), arguments.begin(), arguments.end());
    return Run(launcher, withTool, directory, options);
}

namespace {

// The output file of a run, when it is a regular file.
std::string OutputOf(const std::filesystem::path& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored)))
        return {};
    return ReadFile(path);
}

}  // namespace

RunResult RunWarm(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                  const RunOptions& options) {
    return Run(VELMAROD_WARM_BINARY, arguments, directory, options);
}

ThreadedRuns RunOnAnyThreads(const std::filesystem::path& directory,
                             const std::vector<std::string>& arguments, const std::string& output,
                             const RunOptions& options) {
    namespace fs = std::filesystem;
    // The cache of decoded segments for the runs with one, empty at first.
    const TempDir cache;
    const std::string cacheDirectory = (cache.path / "cache").string();
    const auto runWith = [&](int threads, bool reference, bool cached) {
        RunOptions withThreads = options;
        withThreads.environment.emplace_back("VELMAROD_THREADS", std::to_string(threads));
        withThreads.environment.emplace_back("VELMAROD_DECODER", reference ? "libbzip2" : "");
        if (cached) withThreads.environment.emplace_back("VELMAROD_CACHE", cacheDirectory);
        return RunVelmarod(directory, arguments, withThreads);
    };
    // Under a launcher (valgrind, which runs the tool many times slower and one thread at a time)
    // the runs on one thread and on several; the builds without one take every count.
    const std::span<const int> counts = RunsWithoutLauncher()
                                            ? std::span<const int>(kThreadCounts)
                                            : std::span<const int>(kLauncherThreadCounts);
    ThreadedRuns runs;
    runs.one = runWith(1, true, false);
    runs.output = OutputOf(directory / output);
    const auto compare = [&](const RunResult& run, const std::string& how) {
        const std::string bytes = OutputOf(directory / output);
        std::string what;
        if (run.status != runs.one.status) {
            what += " status " + std::to_string(run.status) + " instead of " +
                    std::to_string(runs.one.status) + ";";
        }
        if (run.err != runs.one.err) what += " message '" + run.err + "';";
        if (run.out != runs.one.out) what += " standard output;";
        if (bytes != runs.output) {
            what += " output of " + std::to_string(bytes.size()) + " bytes instead of " +
                    std::to_string(runs.output.size()) + ";";
        }
        if (!what.empty()) runs.differences += how + ":" + what + "\n";
    };
    for (const bool reference : {false, true}) {
        for (const int threads : counts) {
            if (reference && threads == 1) continue;
            compare(runWith(threads, reference, false),
                    std::string(reference ? "libbzip2" : "fast path") + " on " +
                        std::to_string(threads) + " threads");
        }
    }
    // Once more with a cache: cold (the join stores what it decoded cleanly), then with every
    // segment file that velmarod-warm takes in it, on the fast path and on the passes. Not
    // through a launcher: valgrind would only run them slower than the builds that check them.
    if (!RunsWithoutLauncher()) return runs;
    const int several = counts.back() < 3 ? counts.back() : 3;
    compare(runWith(several, false, true), "cold cache, fast path");
    if (arguments.size() == 1 && options.user < 0) {
        std::vector<std::string> segments;
        for (int number = 1; number <= 10; ++number) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "0%02d.bz2", number);
            const std::string name = arguments[0] + suffix;
            std::error_code error;
            if (fs::exists(fs::symlink_status(directory / name, error))) segments.push_back(name);
        }
        if (!segments.empty()) {
            RunOptions warming = options;
            warming.environment.emplace_back("VELMAROD_CACHE", cacheDirectory);
            RunWarm(directory, segments, warming);
        }
    }
    compare(runWith(several, false, true), "warm cache, fast path");
    compare(runWith(1, true, true), "warm cache, libbzip2");
    return runs;
}

}  // namespace fixture
