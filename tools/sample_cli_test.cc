/*
 * Checks the sample command line from argument arrays to the parsed options, and on to the image
 * sizes and file names derived from them. One case sets options in mixed order with a repeated
 * --skip, one relies on the defaults, and one runs a table of bad command lines that must each
 * fail with a reason.
 */
#include "sample_cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarod_tools {
namespace {

TEST(SampleArgsTest, AcceptsKindDirectoryAndOptions) {
    const char* argv[] = {"velmarod-sample", "vis",    "out",    "--skip", "3,7",
                          "--streams",       "4",      "--seed", "99",     "--time",
                          "202001010930",    "--size", "40",     "--skip", "10"};
    SampleOptions options;
    std::string error;
    ASSERT_TRUE(ParseSampleArgs(std::size(argv), argv, options, error)) << error;
    EXPECT_EQ(options.kind, SampleKind::kVisible);
    EXPECT_EQ(options.outputDir, "out");
    EXPECT_EQ(options.timeStamp, "202001010930");
    EXPECT_EQ(options.streams, 4);
    EXPECT_EQ(options.seed, 99u);
    EXPECT_EQ(ImageSize(options), 40);
    // Segment n sits at index n - 1, so 3 and 7 from the first --skip and 10 from the second set
    // indexes 2, 6 and 9.
    const std::array<bool, kSegmentCount> skipped = {false, false, true,  false, false,
                                                     false, true,  false, false, true};
    EXPECT_EQ(options.skip, skipped);
}

TEST(SampleArgsTest, DefaultsGiveTheOperationalSizesAndNames) {
    const struct {
        const char* kind;
        int size;
        const char* firstFile;
    } cases[] = {
        {"ir", 2750, "IMG_FD01IR1_202612150000_001.bz2"},
        {"vis", 11000, "IMG_FD01VIS_202612150000_001.bz2"},
    };
    for (const auto& c : cases) {
        const char* argv[] = {"velmarod-sample", c.kind, "out"};
        SampleOptions options;
        std::string error;
        ASSERT_TRUE(ParseSampleArgs(3, argv, options, error)) << error;
        EXPECT_EQ(ImageSize(options), c.size);
        EXPECT_EQ(options.streams, 1);
        EXPECT_EQ(SegmentFileName(options, 1), c.firstFile);
        // The prefix is 25 characters long (8 for IMG_FD01, 3 for the channel, 12 for the time, 2
        // underscores), which leaves the three-digit number and the extension.
        EXPECT_EQ(SegmentFileName(options, 10).substr(25), "010.bz2");
    }
}

TEST(SampleArgsTest, RejectsBadArguments) {
    // Several cases sit just past a limit: segments 0 and 11, hour 24, year 1957, size 11010. 2026
    // is not a leap year, so 29 February fails; 20261215000 is one digit short.
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"ir"},
        {"uv", "out"},
        {"ir", ""},
        {"ir", "out", "--skip"},
        {"ir", "out", "--skip", "0"},
        {"ir", "out", "--skip", "11"},
        {"ir", "out", "--skip", "3,"},
        {"ir", "out", "--skip", "3,,4"},
        {"ir", "out", "--streams", "0"},
        {"ir", "out", "--streams", "2x"},
        {"ir", "out", "--seed", "-1"},
        {"ir", "out", "--time", "20261215000"},
        {"ir", "out", "--time", "202613150000"},
        {"ir", "out", "--time", "202602290000"},
        {"ir", "out", "--time", "202612152400"},
        {"ir", "out", "--time", "195712310000"},
        {"ir", "out", "--size", "45"},
        {"ir", "out", "--size", "11010"},
        {"ir", "out", "--bogus", "1"},
    };
    for (const auto& args : cases) {
        std::vector<const char*> argv = {"velmarod-sample"};
        argv.insert(argv.end(), args.begin(), args.end());
        SampleOptions options;
        std::string error;
        // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
        EXPECT_FALSE(ParseSampleArgs(static_cast<int>(argv.size()), argv.data(), options, error))
            << testing::PrintToString(args);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace velmarod_tools
