// Writes the seed corpus of the join fuzzer: small valid segment sets (and a few with the usual
// kinds of damage) in the fuzzer's input format, one file per seed, into the directory given as
// the only argument (fuzz/corpus/ in the repository).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "fuzz_input.h"

namespace {

using fuzzinput::Chunk;
using fuzzinput::Input;
using fuzzinput::Tail;

using fixture::Header;
using fixture::ImageBytes;
using fixture::Record;
using fixture::TypicalRecords;

// Segment `number` of an image of NC x NL per band: its typical header and one band of image data.
std::string Segment(int number, std::uint16_t columns = 4, std::uint16_t lines = 2) {
    return Header(TypicalRecords(number, columns, lines)) +
           ImageBytes(number, std::size_t{columns} * lines * 2);
}

// The position of the first record of `type` among `records`.
std::ptrdiff_t At(const std::vector<std::string>& records, int type) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (static_cast<unsigned char>(records[i][0]) == type)
            return static_cast<std::ptrdiff_t>(i);
    }
    return static_cast<std::ptrdiff_t>(records.size());
}

Chunk Plain(std::string content, std::vector<std::size_t> cuts = {}, Tail tail = Tail::kNone) {
    Chunk chunk;
    chunk.content = std::move(content);
    chunk.cuts = std::move(cuts);
    chunk.tail = tail;
    return chunk;
}

Chunk Raw(const std::string& decompressed) {
    Chunk chunk;
    chunk.raw = true;
    chunk.content = fixture::Compress(decompressed);
    return chunk;
}

Input Set(std::vector<int> numbers, std::vector<Chunk> chunks, bool fullDisk = false) {
    Input input;
    input.presence = 0;
    for (const int number : numbers)
        input.presence |= static_cast<std::uint16_t>(1 << (number - 1));
    input.chunks = std::move(chunks);
    input.fullDisk = fullDisk;
    return input;
}

// Segment 1 with its records changed by `change`.
template <typename Change>
std::string Changed(Change change) {
    std::vector<std::string> records = TypicalRecords(1, 4, 2);
    change(records);
    return Header(records) + ImageBytes(1, 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
        return 1;
    }
    const std::size_t h = Header(TypicalRecords(1, 4, 2)).size();
    std::vector<std::pair<std::string, Input>> seeds = {
        {"one-segment", Set({1}, {Plain(Segment(1))})},
        {"segments-1-and-3", Set({1, 3}, {Plain(Segment(1)), Plain(Segment(3))})},
        {"segments-3-to-7",
         Set({3, 4, 5, 6, 7}, {Plain(Segment(3)), Plain(Segment(4)), Plain(Segment(5)),
                               Plain(Segment(6)), Plain(Segment(7))})},
        {"segment-10-only", Set({10}, {Plain(Segment(10, 2, 1))})},
        {"two-streams-split-inside-a-line", Set({1}, {Plain(Segment(1), {h + 5})})},
        {"four-streams",
         Set({1, 2}, {Plain(Segment(1), {h + 1, h + 9, h + 15}), Plain(Segment(2))})},
        {"header-in-a-stream-of-its-own", Set({1}, {Plain(Segment(1), {h})})},
        {"zero-bytes-after-the-last-stream", Set({1}, {Plain(Segment(1), {}, Tail::kZeros)})},
        {"stream-start-after-the-last-stream",
         Set({1}, {Plain(Segment(1), {h + 8}, Tail::kStreamStart)})},
        {"last-stream-cut", Set({1, 2}, {Plain(Segment(1)), Plain(Segment(2), {}, Tail::kCutEnd)})},
        {"raw-segment", Set({1}, {Raw(Segment(1))})},
        {"raw-and-structured", Set({1, 2}, {Raw(Segment(1)), Plain(Segment(2))})},
        {"full-disk", Set({1, 2}, {Plain(Segment(1)), Plain(Segment(2))}, true)},
        {"other-satellite-short-annotation-two-compensations",
         Set({1, 2}, {Plain(Changed([](std::vector<std::string>& r) {
                          r[static_cast<std::size_t>(At(r, 2))] =
                              fixture::Navigation("GEOS(145.0)");
                          r[static_cast<std::size_t>(At(r, 4))] = Record(4, "ABCDEFGHIJ");
                          r.insert(r.begin() + At(r, 130) + 1, Record(130, "again"));
                      })),
                      Plain(Segment(2))})},
        {"no-merged-records-closing-200-padded-header",
         Set({1}, {Plain(Changed([](std::vector<std::string>& r) {
                 r.erase(r.begin() + At(r, 130), r.begin() + At(r, 131) + 1);
                 r.back() = Record(200, "QQ");
                 r.push_back("PAD");
             }))})},
        {"lines-zero-and-surplus", Set({2, 4}, {Plain(Header(TypicalRecords(2, 4, 0)) + "abcde"),
                                                Plain(Header(TypicalRecords(4, 4, 0)) + "fg")})},
        // Inputs that once broke the fuzz target's own checks, which were wrong: a read failure
        // ends a run on a full disk before any write fails; the image structure record may come
        // from a later segment only. The inputs as they were found stay in the corpus beside
        // these, named found-*.
        {"full-disk-read-failure-first",
         Set({1, 2}, {Plain(Segment(1)), Plain(Segment(2), {}, Tail::kCutEnd)}, true)},
        {"image-structure-in-a-later-segment-only",
         Set({1, 2},
             {Plain(Changed([](std::vector<std::string>& r) { r.erase(r.begin() + At(r, 1)); })),
              Plain(Segment(2))})},
        {"two-primary-headers",
         Set({1, 2},
             {Plain(Changed([](std::vector<std::string>& r) { r.insert(r.begin() + 1, r[0]); })),
              Plain(Segment(2))})},
    };
    // On a full disk each kind of write fails where it first overflows the output's buffer: raw
    // chunks carry long records and lines in a few compressed bytes.
    const std::string longText(20000, 'x');
    const auto withLong = [&](int number, int type) {
        std::vector<std::string> r = TypicalRecords(number, 4, 2);
        r[static_cast<std::size_t>(At(r, type))] = Record(type, longText);
        return Header(r) + ImageBytes(number, 16);
    };
    const std::vector<std::pair<std::string, Input>> fullDisk = {
        {"full-disk-long-record", Set({1}, {Raw(withLong(1, 3))}, true)},
        {"full-disk-long-compensation", Set({1}, {Raw(withLong(1, 130))}, true)},
        {"full-disk-long-observation-time",
         Set({1, 2}, {Plain(Segment(1)), Raw(withLong(2, 131))}, true)},
        {"full-disk-long-closing", Set({1, 2}, {Plain(Segment(1)), Raw(withLong(2, 132))}, true)},
        {"full-disk-long-lines", Set({1}, {Raw(Segment(1, 3000, 2))}, true)},
        {"full-disk-long-fill-lines", Set({2}, {Raw(Segment(2, 3000, 2))}, true)},
        // Beyond the largest output that the fuzz target allows.
        {"huge-fill-band", Set({2}, {Plain(Header(TypicalRecords(2, 2000, 2000)) + "few")})},
    };
    seeds.insert(seeds.end(), fullDisk.begin(), fullDisk.end());
    for (const auto& [name, input] : seeds) {
        std::ofstream file(std::filesystem::path(argv[1]) / name, std::ios::binary);
        const std::string bytes = fuzzinput::Encode(input);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) return 1;
    }
    return 0;
}
