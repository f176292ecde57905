/*
 * Gives the tool tests their file and process plumbing: reading back bzip2 files of several
 * streams, a directory per test, and running a program with its output captured. RunProgram sends
 * both outputs to files in a scratch directory, waits for the child and only then reads them
 * through ReadText. Problems met on the way are reported as failures of the running googletest
 * test, so the helpers belong inside one.
 */
#include "tools_test_support.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>

// POSIX leaves it to the program to declare environ; the child is given this same environment.
extern char** environ;

namespace velmarod_tools::testing_support {

namespace fs = std::filesystem;

std::vector<unsigned char> DecompressFile(const fs::path& path,
                                          std::vector<std::size_t>& streamSizes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> output;
    std::vector<char> chunk(1 << 16);
    std::size_t used = 0;
    while (used < input.size()) {
        // Zeroed allocator fields make libbz2 use its default malloc and free.
        bz_stream stream{};
        EXPECT_EQ(BZ2_bzDecompressInit(&stream, 0, 0), BZ_OK);
        stream.next_in = input.data() + used;
        stream.avail_in = static_cast<unsigned>(input.size() - used);
        const std::size_t before = output.size();
        int status = BZ_OK;
        while (status == BZ_OK) {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<unsigned>(chunk.size());
            status = BZ2_bzDecompress(&stream);
            // avail_out is the space left over, so only the part of the chunk that was filled is
            // appended.
            output.insert(output.end(), chunk.data(),
                          chunk.data() + (chunk.size() - stream.avail_out));
        }
        EXPECT_EQ(status, BZ_STREAM_END) << path;
        // All remaining input was handed over at once, so the unread count gives the start of the
        // next stream: of 500 bytes with 300 unread, 200 are used.
        used = input.size() - stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        // After an error the position is no stream boundary, so decompression stops and no size is
        // recorded.
        if (status != BZ_STREAM_END) break;
        streamSizes.push_back(output.size() - before);
    }
    return output;
}

// Needs a running test, as its name is used. Two objects in one test need different tags, or the
// second would empty the directory of the first.
TestDir::TestDir(const std::string& tag) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("velmarod_tools_") + test->test_suite_name() + "_" +
                       test->name() + (tag.empty() ? "" : "_" + tag);
    for (char& c : name) {
        if (c == '/') c = '_';  // parameterised test names
    }
    path = fs::path(::testing::TempDir()) / name;
    // Clears what an interrupted earlier run may have left under the same name.
    fs::remove_all(path);
    fs::create_directories(path);
}

TestDir::~TestDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const fs::path& scratch) {
    const fs::path outPath = scratch / "run.stdout";
    const fs::path errPath = scratch / "run.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these files as its descriptors 1 and 2; scratch must already exist. Standard
    // input is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the call. The list must end with a
    // null pointer.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
    const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return result;
    }
    int raw = 0;
    // A child ended by a signal keeps the status -1. Waiting comes before reading, so the captured
    // output is complete.
    if (waitpid(child, &raw, 0) == child && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
}

}  // namespace velmarod_tools::testing_support
