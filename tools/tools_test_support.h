// Support for the tools' tests: whole-file bzip2 decompression, temporary directories and runs
// of a built program. Kept in one place so that a shared test-support library can replace it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velmarod_tools::testing_support {

// Decompresses every bzip2 stream of the file at `path`, one after another, and appends the
// decompressed size of each stream to `streamSizes`. A damaged stream or trailing bytes that are
// no bzip2 stream fail the running test (and end the decompression there).
std::vector<unsigned char> DecompressFile(const std::filesystem::path& path,
                                          std::vector<std::size_t>& streamSizes);

// An empty directory under the test's temporary directory, named after the running test and
// `tag`, removed with everything in it when the object goes.
struct TestDir {
    explicit TestDir(const std::string& tag = "");
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    std::filesystem::path path;
};

struct RunResult {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the program `argv[0]` with the arguments argv[1..], no shell involved, in the current
// directory, with standard output and error captured through files in `scratch`.
RunResult RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& scratch);

}  // namespace velmarod_tools::testing_support
