// Test fixtures: HRIT records and segments built in memory, bzip2 streams made with libbzip2's
// compression interface, temporary directories, and runs of the built binary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "compress.h"

namespace fixture {

// Big-endian numbers as bytes.
std::string U16(std::uint32_t value);
std::string U32(std::uint32_t value);
std::string U64(std::uint64_t value);

// `data` cut at the offsets `cuts` (ascending) into several pieces, each its own bzip2 stream,
// concatenated.
std::string CompressPieces(std::string_view data, const std::vector<std::size_t>& cuts);

// A header record of `type` with `body`; its length field holds the true record length, or
// `lengthField` when that is given.
std::string Record(int type, std::string_view body);
std::string RecordWithLength(int type, std::uint32_t lengthField, std::string_view body);

std::string PrimaryHeader(std::uint32_t totalHeaderLength, std::uint64_t dataFieldLength);
std::string ImageStructure(std::uint16_t columns, std::uint16_t lines);
std::string Navigation(std::string_view projection);  // padded with blanks to 32 bytes + 16 bytes
std::string SegmentIdentification(int sequence, int total, int firstLine);

// Joins `records` into a header and patches the total header length of the first record (a
// primary header) to the header's size.
std::string Header(const std::vector<std::string>& records);

// A typical segment header for segment `number` of an image of NC x NL per band: primary header,
// image structure, navigation GEOS(140.00), annotation IMG_DK01IR1_200705010000_0NN, segment
// identification, a type-129 record, compensation and observation time records whose bodies name
// the segment, and a closing record of type 132.
std::vector<std::string> TypicalRecords(int number, std::uint16_t columns, std::uint16_t lines);

// Image bytes of one band: `count` bytes that differ from band to band and from byte to byte.
std::string ImageBytes(int number, std::size_t count);

// A temporary directory, removed with everything in it when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
};

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);

struct RunResult {
    int status = -1;  // exit status; -1 when the process did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the built velmarod in `directory` with `arguments` (not the program name).
RunResult RunVelmarod(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments);

}  // namespace fixture

namespace fixture {

// An output file in memory whose writes and moves can be made to fail: the `failingWrite`-th
// write (1-based; 0 for none) and every one after it fail, and so does every move when
// `failingSeek` is set. Unbuffered, so that each write of the tool reaches it as one write.
struct MemoryOutput {
    MemoryOutput(int failingWrite, bool failingSeek);
    ~MemoryOutput();
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;

    std::FILE* file = nullptr;
    std::string bytes;  // what was written, at the positions it was written to
    std::size_t position = 0;
    int writes = 0;
    int failingWrite = 0;
    bool failingSeek = false;
};

}  // namespace fixture
