#include "segments/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(SegmentNameTest, PrefixFollowedByTheSegmentSuffix) {
    const std::string longPrefix = std::string(300, 'p') + "/";
    struct Case {
        std::string prefix;
        int position;
        std::string name;
    };
    const Case cases[] = {
        {"a/b_", 0, "a/b_001.bz2"},
        {"a/b_", 8, "a/b_009.bz2"},
        {"a/b_", 9, "a/b_010.bz2"},
        {"", 0, "001.bz2"},
        {"", 9, "010.bz2"},
        {"dir/", 4, "dir/005.bz2"},
        {"img.", 1, "img.002.bz2"},
        {"/abs/IMG_DK01IR1_200705010000_", 2, "/abs/IMG_DK01IR1_200705010000_003.bz2"},
        {longPrefix, 6, longPrefix + "007.bz2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SegmentName(c.prefix, c.position), c.name) << c.prefix << " " << c.position;
    }
}

class DiscoverTest : public ::testing::Test {
protected:
    // Creates the segment files with the given numbers (1..10) for `prefix` (relative to the
    // temporary directory); returns the prefix as Discover takes it.
    std::string Segments(const std::string& prefix, const std::vector<int>& numbers) {
        const fs::path full = dir_.path / prefix;
        fs::create_directories(full.parent_path());
        for (const int number : numbers) {
            fixture::WriteFile(fixture::SegmentFile(full.string(), number), "not even compressed");
        }
        return full.string();
    }

    fixture::TempDir dir_;
};

TEST_F(DiscoverTest, PresenceFirstAndLast) {
    struct Case {
        std::vector<int> numbers;  // the segment files that exist
        int first;
        int last;
    };
    const Case cases[] = {
        {{1, 3}, 0, 2},
        {{10}, 9, 9},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 9},
        {{3, 4, 5, 6, 7}, 2, 6},
        {{2, 9}, 1, 8},
        {{}, -1, -1},
        // Numbers beyond the ten are never looked at.
        {{0, 11, 100}, -1, -1},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.numbers));
        const std::string prefix = Segments("run" + std::to_string(run++) + "/b_", c.numbers);
        const SegmentSet set = Discover(prefix);
        EXPECT_EQ(set.first, c.first);
        EXPECT_EQ(set.last, c.last);
        for (int p = 0; p < kSegmentCount; ++p) {
            const auto index = static_cast<std::size_t>(p);
            EXPECT_EQ(set.names[index], SegmentName(prefix, p));
            const bool exists =
                std::find(c.numbers.begin(), c.numbers.end(), p + 1) != c.numbers.end();
            EXPECT_EQ(set.present[index], exists) << "position " << p;
        }
    }
}

// A trailing separator or dot stays part of every name: "x." finds "x.004.bz2" but not
// "x001.bz2", and "d/" finds "d/006.bz2" but not "d001.bz2".
TEST_F(DiscoverTest, PrefixUsedByteForByte) {
    Segments("x.", {4});
    Segments("x", {1});
    Segments("d/", {6});
    Segments("d", {1});

    const SegmentSet dot = Discover((dir_.path / "x.").string());
    EXPECT_EQ(dot.first, 3);
    EXPECT_EQ(dot.last, 3);
    const SegmentSet separator = Discover((dir_.path / "d").string() + "/");
    EXPECT_EQ(separator.first, 5);
    EXPECT_EQ(separator.last, 5);
}

// Only a name that leads to nothing is missing: one that stands for something that cannot be
// opened (a link loop, a socket, a file without read permission) is present, and so is a named
// pipe, which is not even opened: nothing waits for a writer, and a writer waiting for a reader
// is not given one.
TEST_F(DiscoverTest, MissingOnlyWhereNothingIsThere) {
    const std::string prefix = Segments("b_", {2, 7});
    fixture::WriteFile(dir_.path / "plain", "a file");
    fs::create_symlink(dir_.path / "nowhere", prefix + "003.bz2");  // dangling
    fs::create_symlink(prefix + "004.bz2", prefix + "004.bz2");     // a loop onto itself
    ASSERT_EQ(mkfifo((prefix + "005.bz2").c_str(), 0600), 0);
    const int socket = fixture::BindSocket(prefix + "006.bz2");
    fixture::WriteFile(prefix + "008.bz2", "unreadable");
    fs::permissions(prefix + "008.bz2", fs::perms::none);

    const SegmentSet set = Discover(prefix);
    close(socket);
    const std::array<bool, kSegmentCount> expected{false, true, false, true,  true,
                                                   true,  true, true,  false, false};
    EXPECT_EQ(set.present, expected);
    EXPECT_EQ(set.first, 1);
    EXPECT_EQ(set.last, 7);
    // No reader holds the pipe open: a writer finds none.
    EXPECT_EQ(open((prefix + "005.bz2").c_str(), O_WRONLY | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENXIO);

    // A prefix through a plain file: no name can lead anywhere.
    EXPECT_EQ(Discover((dir_.path / "plain" / "b_").string()).first, -1);

    // Keeping what it opens changes nothing of what is present; it keeps the files it opened
    // (the pipe is not opened, the socket and the loop cannot be), each the file of its name.
    OpenedSegments kept;
    const SegmentSet again = Discover(prefix, &kept);
    EXPECT_EQ(again.present, expected);
    for (int p = 0; p < kSegmentCount; ++p) {
        const auto index = static_cast<std::size_t>(p);
        const bool regular = fs::is_regular_file(fs::symlink_status(again.names[index]));
        SCOPED_TRACE(again.names[index]);
        ASSERT_EQ(kept.files[index] != nullptr,
                  regular && (p != 7 || access(again.names[index].c_str(), R_OK) == 0));
        if (kept.files[index] == nullptr) continue;
        struct stat byName {};
        struct stat byFile {};
        ASSERT_EQ(stat(again.names[index].c_str(), &byName), 0);
        ASSERT_EQ(fstat(fileno(kept.files[index].get()), &byFile), 0);
        EXPECT_EQ(byName.st_ino, byFile.st_ino);
    }
    EXPECT_EQ(open((prefix + "005.bz2").c_str(), O_WRONLY | O_NONBLOCK), -1);
    // The output is looked at through the files kept, the same answer as by name.
    EXPECT_TRUE(IsPresentSegment(again, prefix + "002.bz2", &kept));
    EXPECT_FALSE(IsPresentSegment(again, (dir_.path / "plain").string(), &kept));
    CloseOpened(kept);
    EXPECT_EQ(kept.files[1], nullptr);
}

// Where the files kept would take the last free descriptors, discovery keeps none, and finds the
// same segments present: the rest of the run has the descriptors it would have had.
TEST_F(DiscoverTest, KeepsNoneWhereDescriptorsRunShort) {
    const std::string prefix = Segments("b_", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for two more descriptors than are open now.
        const int lowest = open("/dev/null", O_RDONLY);
        close(lowest);
        const rlimit limit{static_cast<rlim_t>(lowest + 2), static_cast<rlim_t>(lowest + 2)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        OpenedSegments kept;
        const SegmentSet set = Discover(prefix, &kept);
        bool none = true;
        for (const File& file : kept.files) none = none && file == nullptr;
        const int fresh = open("/dev/null", O_RDONLY);
        _exit(set.first == 0 && set.last == 9 && none && fresh >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The output name is checked against the present segments by what it stands for, whatever the
// name: a link to a segment, a hard link, a chain of links.
TEST_F(DiscoverTest, OutputThatIsAPresentSegment) {
    const std::string prefix = Segments("b_", {1, 5, 10});
    fixture::WriteFile(dir_.path / "other", "not a segment");
    fs::create_symlink(prefix + "010.bz2", dir_.path / "to10");
    fs::create_symlink(dir_.path / "to10", dir_.path / "chain");
    fs::create_hard_link(prefix + "001.bz2", dir_.path / "hard1");
    fs::create_symlink(prefix + "004.bz2", dir_.path / "to4");  // a name that is not present
    const SegmentSet set = Discover(prefix);
    struct Case {
        const char* name;
        bool segment;
    };
    const Case cases[] = {
        {"to10", true},   {"chain", true}, {"hard1", true},   {"b_005.bz2", true},
        {"other", false}, {"to4", false},  {"absent", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPresentSegment(set, (dir_.path / c.name).string()), c.segment) << c.name;
    }
}

// A prefix of more than 248 characters, made of nested directories, is neither truncated nor
// refused: its segments are found.
TEST_F(DiscoverTest, LongPrefixThroughNestedDirectories) {
    std::string relative;
    for (char letter = 'a'; letter <= 'f'; ++letter) relative += std::string(60, letter) + "/";
    relative += "IMG_";
    const std::string prefix = Segments(relative, {2, 5, 10});
    ASSERT_GT(prefix.size(), 360u);
    const SegmentSet set = Discover(prefix);
    EXPECT_EQ(set.first, 1);
    EXPECT_EQ(set.last, 9);
    EXPECT_TRUE(set.present[4]);
    EXPECT_EQ(set.names[9], prefix + "010.bz2");
}

// A name the file system refuses (a component longer than 255 bytes) cannot be opened: every
// segment is missing, and the names are still kept whole.
TEST_F(DiscoverTest, NameTooLongForTheFileSystemIsMissing) {
    const std::string prefix = (dir_.path / std::string(300, 'n')).string();
    const SegmentSet set = Discover(prefix);
    EXPECT_EQ(set.first, -1);
    EXPECT_EQ(set.last, -1);
    EXPECT_EQ(set.present, (std::array<bool, kSegmentCount>{}));
    EXPECT_EQ(set.names[0], prefix + "001.bz2");
}

}  // namespace
