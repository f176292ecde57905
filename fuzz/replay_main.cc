// Replays fuzzer inputs without libFuzzer: every file named on the command line, or found in a
// directory named there, goes through the fuzz target once. Exits 0 when all of them pass (a
// broken contract aborts).
//
// For the join fuzzer, with --unpack DIRECTORY INPUT it writes the segment files that INPUT stands
// for into DIRECTORY instead (DIRECTORY/img_001.bz2 ..., and DIRECTORY/img_ as a link to /dev/full
// when the input asks for a full disk), so that a finding can be run with the real binary: velmarod
// DIRECTORY/img_
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef VELMAROD_REPLAY_ONLY
#include "fixture.h"
#include "fuzz_input.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool Read(const fs::path& path, std::string& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

#ifndef VELMAROD_REPLAY_ONLY
int Unpack(const fs::path& directory, const fs::path& path) {
    std::string bytes;
    if (!Read(path, bytes)) return 1;
    const fuzzinput::Input input =
        fuzzinput::Decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    fs::create_directories(directory);
    std::size_t chunk = 0;
    for (int p = 0; p < fuzzinput::kSegments; ++p) {
        if ((input.presence >> p & 1) == 0) continue;
        const fs::path segment = directory / fixture::SegmentFile("img_", p + 1);
        const std::string file =
            chunk < input.chunks.size() ? fuzzinput::SegmentFile(input.chunks[chunk++]) : "";
        std::ofstream out(segment, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
        if (!out) return 1;
        std::printf("%s\n", segment.c_str());
    }
    if (input.fullDisk) fs::create_symlink("/dev/full", directory / "img_");
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef VELMAROD_REPLAY_ONLY
    if (argc == 4 && std::string(argv[1]) == "--unpack") return Unpack(argv[2], argv[3]);
#endif
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (fs::is_directory(argv[i])) {
            for (const auto& entry : fs::directory_iterator(argv[i])) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else {
            inputs.emplace_back(argv[i]);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const fs::path& path : inputs) {
        std::string bytes;
        if (!Read(path, bytes)) return 1;
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
