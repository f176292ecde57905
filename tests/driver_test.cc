// End-to-end runs of velmarod around the run sequence: the command line, discovery, the output
// file, the exit statuses and the messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;

// Segment `number` of an image of 4 columns and 2 lines per band, compressed.
std::string Segment(int number) {
    return fixture::Compress(fixture::Header(fixture::TypicalRecords(number, 4, 2)) +
                             fixture::ImageBytes(number, 16));
}

// Every path under `directory`, relative to it; symbolic links are listed, not followed.
std::set<std::string> Listing(const fs::path& directory) {
    std::set<std::string> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        paths.insert(fs::relative(entry.path(), directory).string());
    }
    return paths;
}

void ExpectOutcome(const fixture::RunResult& run, int status, const std::string& err) {
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.out, "");
}

class DriverTest : public ::testing::Test {
protected:
    // Writes the segments `numbers` (1..10) for `prefix`, relative to `directory`, creating the
    // directories of the prefix.
    static void AddSegments(const fs::path& directory, const std::string& prefix,
                            const std::vector<int>& numbers) {
        const fs::path full = directory / prefix;
        fs::create_directories(full.parent_path());
        for (const int number : numbers) {
            fixture::WriteFile(fixture::SegmentFile(full.string(), number), Segment(number));
        }
    }

    fixture::TempDir dir_;
};

// Any argument count but one prints the usage line and ends like a normal run, without looking
// for segments or creating anything, even when the first argument names present segments.
TEST_F(DriverTest, UsageForAWrongArgumentCount) {
    AddSegments(dir_.path, "img_", {1, 2});
    const std::set<std::string> before = Listing(dir_.path);
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"img_", "img_"},
        {"img_", "out"},
        {"img_", "out", "more"},
    };
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        ExpectOutcome(fixture::RunVelmarod(dir_.path, arguments), 0,
                      "velmarod (input file name of HRIT data)\n");
        EXPECT_EQ(Listing(dir_.path), before);
    }
}

// None of the ten segment names exists: status 5, and no output is created.
TEST_F(DriverTest, NoSegment) {
    // Names near the ten that are never looked at.
    for (const char* name :
         {"img_000.bz2", "img_011.bz2", "img_1.bz2", "img_001.bz", "img001.bz2"}) {
        fixture::WriteFile(dir_.path / name, Segment(1));
    }
    const std::set<std::string> before = Listing(dir_.path);
    const std::string prefixes[] = {
        "img_", "absent/img_", std::string(300, 'n'),  // no segment name fits the file system
    };
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        ExpectOutcome(fixture::RunVelmarod(dir_.path, {prefix}), 5, "No input file!\n");
        EXPECT_EQ(Listing(dir_.path), before);
    }
}

// Segments are present but no file can be created under the prefix: status 1, nothing created.
TEST_F(DriverTest, OutputCannotBeCreated) {
    struct Case {
        const char* what;
        std::string prefix;
        void (*prepare)(const fs::path& directory);
    };
    const Case cases[] = {
        {"the prefix names a directory", "d/x",
         [](const fs::path& directory) {
             AddSegments(directory, "d/x", {1});
             fs::create_directory(directory / "d" / "x");
         }},
        {"the prefix ends in a separator", "seg/",
         [](const fs::path& directory) {
             AddSegments(directory, "seg/", {2, 3});
         }},
        {"an empty prefix: segments in the working directory, an empty output name", "",
         [](const fs::path& directory) { AddSegments(directory, "", {1}); }},
        {"the prefix is a link into a directory that does not exist", "link",
         [](const fs::path& directory) {
             AddSegments(directory, "link", {4});
             fs::create_symlink("absent/out", directory / "link");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        c.prepare(dir.path);
        const std::set<std::string> before = Listing(dir.path);
        ExpectOutcome(fixture::RunVelmarod(dir.path, {c.prefix}), 1, "open output file error!\n");
        EXPECT_EQ(Listing(dir.path), before);
    }
}

// A complete run names the first and the last present segment and creates the output.
TEST_F(DriverTest, NormalEnd) {
    struct Case {
        std::vector<int> numbers;
        const char* err;
    };
    const Case cases[] = {
        {{3, 4, 5, 6, 7}, "Normal end (3-7).\n"},
        {{10}, "Normal end (10-10).\n"},
        {{1, 10}, "Normal end (1-10).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        fixture::TempDir dir;
        AddSegments(dir.path, "img_", c.numbers);
        std::set<std::string> after = Listing(dir.path);
        after.insert("img_");
        ExpectOutcome(fixture::RunVelmarod(dir.path, {"img_"}), 0, c.err);
        EXPECT_EQ(Listing(dir.path), after);
        EXPECT_FALSE(fixture::ReadFile(dir.path / "img_").empty());
    }
}

// An existing file named like the prefix is overwritten from its start, never appended to: the
// output is the same as when no file was there.
TEST_F(DriverTest, ExistingOutputIsTruncated) {
    AddSegments(dir_.path, "img_", {1, 2});
    ASSERT_EQ(fixture::RunVelmarod(dir_.path, {"img_"}).status, 0);
    const std::string fresh = fixture::ReadFile(dir_.path / "img_");

    fixture::TempDir again;
    AddSegments(again.path, "img_", {1, 2});
    fixture::WriteFile(again.path / "img_", std::string(fresh.size() * 3, 'Z'));
    ExpectOutcome(fixture::RunVelmarod(again.path, {"img_"}), 0, "Normal end (1-2).\n");
    EXPECT_EQ(fixture::ReadFile(again.path / "img_"), fresh);
}

// A prefix of more than 248 characters, made of nested directories, works end to end: the output
// lands at that path and holds what a short prefix gives.
TEST_F(DriverTest, LongPrefixThroughNestedDirectories) {
    AddSegments(dir_.path, "img_", {1, 3});
    ASSERT_EQ(fixture::RunVelmarod(dir_.path, {"img_"}).status, 0);
    const std::string expected = fixture::ReadFile(dir_.path / "img_");

    std::string prefix;
    for (char letter = 'a'; letter <= 'e'; ++letter) prefix += std::string(60, letter) + "/";
    prefix += "IMG_DK01IR1_200705010000_";
    ASSERT_GT(prefix.size(), 248u);
    fixture::TempDir dir;
    AddSegments(dir.path, prefix, {1, 3});
    std::set<std::string> after = Listing(dir.path);
    after.insert(prefix);
    ExpectOutcome(fixture::RunVelmarod(dir.path, {prefix}), 0, "Normal end (1-3).\n");
    EXPECT_EQ(Listing(dir.path), after);
    EXPECT_EQ(fixture::ReadFile(dir.path / prefix), expected);
}

// An output on a full disk (a link to /dev/full): the whole output of these small images fits the
// output's stdio buffer, so the failure shows only when the buffer is handed to the device. It is
// reported when the output is closed, with status 4 and no normal-end line, also when the device
// refused the buffered header while the total header length was patched and nothing was written
// after that.
TEST_F(DriverTest, FullDisk) {
    if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    // NL 0 and no image bytes: the image pass writes nothing. A byte of padding, counted in the
    // total header length, keeps the closing record from ending the bzip2 stream.
    std::string headerOnly = fixture::Header(fixture::TypicalRecords(1, 4, 0)) + '\0';
    headerOnly.replace(4, 4, fixture::U32(static_cast<std::uint32_t>(headerOnly.size())));
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> segments;  // number, compressed content
    };
    const Case cases[] = {
        {"image lines written after the header", {{1, Segment(1)}, {2, Segment(2)}}},
        {"nothing written after the header", {{1, fixture::Compress(headerOnly)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        for (const auto& [number, compressed] : c.segments) {
            fixture::WriteFile(dir.path / fixture::SegmentFile("img_", number), compressed);
        }
        fs::create_symlink("/dev/full", dir.path / "img_");
        const std::set<std::string> before = Listing(dir.path);
        const fixture::ThreadedRuns runs = fixture::RunOnAnyThreads(dir.path, {"img_"}, "img_");
        ExpectOutcome(runs.one, 4, "write output file error!\n");
        EXPECT_EQ(runs.differences, "");
        EXPECT_EQ(Listing(dir.path), before);
        EXPECT_EQ(fs::read_symlink(dir.path / "img_"), "/dev/full");
    }
}

}  // namespace
