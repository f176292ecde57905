// Runs the two built programs and checks their exit statuses and standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string err;
};

Outcome RunCommand(const fs::path& dir, const std::string& command) {
    const fs::path errPath = dir / "stderr";
    const std::string line =
        "cd '" + dir.string() + "' && " + command + " 2>'" + errPath.string() + "' >/dev/null";
    const int raw = std::system(line.c_str());
    std::ifstream in(errPath);
    std::stringstream err;
    err << in.rdbuf();
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err.str()};
}

TEST(ToolsCliTest, ExitStatusesAndMessages) {
    const fs::path dir = fs::path(testing::TempDir()) / "velmarod_tools_cli";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string sample = VELMAROD_SAMPLE_BIN;
    const std::string quicklook = VELMAROD_QUICKLOOK_BIN;
    const std::string sampleUsage =
        "usage: velmarod-sample ir|vis OUT_DIR [--time YYYYMMDDhhmm] [--skip N[,N...]] "
        "[--streams N] [--seed N]\n";
    const std::string quicklookUsage = "usage: velmarod-quicklook JOINED_FILE OUT.png\n";
    const struct {
        std::string command;
        int status;
        std::string errStart;  // expected beginning of standard error
        long errLines;         // expected number of lines on standard error
    } cases[] = {
        {sample, 2, "velmarod-sample: missing arguments\n" + sampleUsage, 2},
        {sample + " ir out --streams 0", 2,
         "velmarod-sample: bad value '0' for --streams\n" + sampleUsage, 2},
        {sample + " ir out --size 40 --skip 2", 0, "velmarod-sample: 9 segments of", 1},
        {sample + " ir more --size 10 --streams 21", 2,
         "velmarod-sample: --streams 21: a segment of this image has only 20 image bytes, and "
         "every stream needs at least one\n",
         1},
        {quicklook, 2, quicklookUsage, 1},
        {quicklook + " a b c", 2, quicklookUsage, 1},
        {quicklook + " out/IMG_FD01IR1_202612150000_001.bz2 x.png", 1,
         "velmarod-quicklook: out/IMG_FD01IR1_202612150000_001.bz2: not an HRIT file", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Outcome run = RunCommand(dir, c.command);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.errLines) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
    }
    EXPECT_TRUE(fs::exists(dir / "out" / "IMG_FD01IR1_202612150000_010.bz2"));
    EXPECT_FALSE(fs::exists(dir / "out" / "IMG_FD01IR1_202612150000_002.bz2"));
    EXPECT_FALSE(fs::exists(dir / "x.png"));
    EXPECT_FALSE(fs::exists(dir / "more"));
    fs::remove_all(dir);
}

}  // namespace
