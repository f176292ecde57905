/*
 * Builds HRIT header records as byte strings, runs the velmarod binary and captures what it
 * prints, and offers a stdio stream backed by a string. Record builders all end in
 * RecordWithLength, and Header joins their results and fills in the total length that
 * PrimaryHeader left as a placeholder. RunVelmarod relies on TempDir for its capture files and on
 * ReadFile to collect them once the child has ended. MemoryOutput hands its own address to the
 * stream callbacks, which keep the position, write count and bytes in that object.
 */
#include "fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {

namespace {

// Fills from the last byte backwards, so high bytes that don't fit in `width` are dropped
// silently: U16(0x12345) gives 23 45.
std::string BigEndian(std::uint64_t value, int width) {
    std::string bytes(static_cast<std::size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

}  // namespace

std::string U16(std::uint32_t value) { return BigEndian(value, 2); }
std::string U32(std::uint32_t value) { return BigEndian(value, 4); }
std::string U64(std::uint64_t value) { return BigEndian(value, 8); }

std::string CompressPieces(std::string_view data, const std::vector<std::size_t>& cuts) {
    std::string out;
    std::size_t from = 0;
    // Cuts {3, 5} on eight bytes give pieces 0-2, 3-4 and 5-7, the last one added after the loop.
    // A cut beyond the end makes the next substr throw std::out_of_range.
    for (const std::size_t cut : cuts) {
        out += Compress(data.substr(from, cut - from));
        from = cut;
    }
    return out + Compress(data.substr(from));
}

std::string Record(int type, std::string_view body) {
    // The length counts the type byte and the two length bytes as well as the body: a 13-byte
    // primary header body gives 16.
    return RecordWithLength(type, static_cast<std::uint32_t>(body.size() + 3), body);
}

std::string RecordWithLength(int type, std::uint32_t lengthField, std::string_view body) {
    return std::string(1, static_cast<char>(type)) + U16(lengthField) + std::string(body);
}

std::string PrimaryHeader(std::uint32_t totalHeaderLength, std::uint64_t dataFieldLength) {
    return Record(0, std::string(1, '\0') + U32(totalHeaderLength) + U64(dataFieldLength));
}

std::string ImageStructure(std::uint16_t columns, std::uint16_t lines) {
    return Record(1, std::string(1, '\x10') + U16(columns) + U16(lines) + std::string(1, '\0'));
}

std::string Navigation(std::string_view projection) {
    std::string name(projection);
    // Pads a short name with blanks and cuts a longer one, so the numbers after it stay at a fixed
    // offset.
    name.resize(32, ' ');
    return Record(2, name + U32(0x0A3A2C3B) + U32(0x0A3A2C3B) + U32(1375) + U32(1375));
}

std::string SegmentIdentification(int sequence, int total, int firstLine) {
    return Record(128, std::string(1, static_cast<char>(sequence)) +
                           std::string(1, static_cast<char>(total)) +
                           U16(static_cast<std::uint32_t>(firstLine)));
}

std::string Header(const std::vector<std::string>& records) {
    std::string header;
    for (const std::string& record : records) header += record;
    const std::string total = U32(static_cast<std::uint32_t>(header.size()));
    // Offset 4 skips the first record's type byte, two length bytes and the first byte of its
    // body. The primary header must therefore come first; an empty list makes replace throw
    // std::out_of_range.
    header.replace(4, 4, total);
    return header;
}

// The total header length is passed as 0 because Header overwrites it. First lines count from 1:
// segment 3 with 2 lines starts at (3 - 1) * 2 + 1 = 5. The type 5 body gives its size explicitly,
// since its zero bytes would otherwise end the string early.
std::vector<std::string> TypicalRecords(int number, std::uint16_t columns, std::uint16_t lines) {
    char annotation[64];
    std::snprintf(annotation, sizeof annotation, "IMG_DK01IR1_200705010000_%03d", number);
    const std::string tag = std::to_string(number);
    return {
        PrimaryHeader(0, std::uint64_t{columns} * lines * 16),
        ImageStructure(columns, lines),
        Navigation("GEOS(140.00)"),
        Record(3, "$HALFTONE:=10\r_NAME:=INFRARED\r"),
        Record(4, annotation),
        Record(5, std::string("\x40\x00\x01\x00\x00\x00\x00", 7)),
        SegmentIdentification(number, 10, (number - 1) * lines + 1),
        Record(129, "ancillary " + tag),
        Record(130, "LINE:=" + tag + "\rCOFF:=1375.0\r"),
        Record(131, "LINE:=" + tag + "\rTIME:=54251.00000" + tag + "\r"),
        Record(132, "QUALITY " + tag),
    };
}

std::string ImageBytes(int number, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // Band 1 starts 31, 38, 45; the pattern repeats after 256 bytes.
        bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(number) * 31) & 0xFF);
    }
    return bytes;
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmarod-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside `pattern` itself, which is why the path is taken
    // from it afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken away the owner's rights to the directory, which would stop its
    // removal. The error_code overloads keep file system errors from being thrown out of the
    // destructor.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

RunResult RunVelmarod(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments) {
    // Standard output and error go to files beside the run, so that neither can block.
    TempDir capture;
    const std::string outPath = (capture.path / "out").string();
    const std::string errPath = (capture.path / "err").string();
    std::vector<std::string> words{VELMAROD_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer into `words`, which must not change from here until the exec.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The capture files are opened before chdir, so their paths resolve from the parent's
        // directory. A failed setup or exec ends in _exit(127), which skips the exit handlers and
        // stdio buffers copied from the parent; callers see it as status 127.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(directory.c_str()) != 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) != child) throw std::runtime_error("waitpid");
    RunResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

}  // namespace fixture

namespace fixture {

namespace {

ssize_t MemoryWrite(void* cookie, const char* data, std::size_t size) {
    auto& output = *static_cast<MemoryOutput*>(cookie);
    // A failed write stores nothing and says so with 0, as a write to a full disk does.
    ++output.writes;
    if (output.failingWrite != 0 && output.writes >= output.failingWrite) return 0;
    // Grows only when the write passes the end, and a gap left by a seek fills with zero bytes.
    // Writing 4 bytes at position 4 of a 10-byte output replaces bytes 4 to 7 and keeps the size.
    if (output.bytes.size() < output.position + size) output.bytes.resize(output.position + size);
    output.bytes.replace(output.position, size, data, size);
    output.position += size;
    return static_cast<ssize_t>(size);
}

int MemorySeek(void* cookie, off64_t* offset, int whence) {
    auto& output = *static_cast<MemoryOutput*>(cookie);
    // Only absolute moves are accepted, so `*offset` already holds the resulting position that the
    // stream expects back.
    if (output.failingSeek || whence != SEEK_SET || *offset < 0) return -1;
    output.position = static_cast<std::size_t>(*offset);
    return 0;
}

}  // namespace

MemoryOutput::MemoryOutput(int failing, bool seekFails)
    : failingWrite(failing), failingSeek(seekFails) {
    cookie_io_functions_t functions{};
    functions.write = MemoryWrite;
    functions.seek = MemorySeek;
    // The stream keeps `this` as its cookie, so the object must stay at one address while the
    // stream is open.
    file = fopencookie(this, "wb", functions);
    if (file == nullptr) throw std::runtime_error("fopencookie");
    std::setvbuf(file, nullptr, _IONBF, 0);
}

// Closes the stream here, so a test must not close `file` itself.
MemoryOutput::~MemoryOutput() { std::fclose(file); }

}  // namespace fixture
