// Test support for every test program of velmarod (unit tests, end-to-end tests, fuzz programs,
// the tools' tests): HRIT records and headers built in memory, bzip2 streams made and read with
// libbzip2, header records split apart, segment file names, temporary directories, runs of a
// program or of the built velmarod, and an output file in memory whose writes can fail.
//
// Nothing here uses the tool's own code: a test states what it expects with these builders, not
// with the code under test. Failures of the support itself (a directory that cannot be made, a
// fork that fails) throw std::runtime_error.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fixture {

// --- Big-endian numbers ---------------------------------------------------------------------

// `value` as 2, 4 or 8 bytes, most significant first.
std::string U16(std::uint32_t value);
std::string U32(std::uint32_t value);
std::string U64(std::uint64_t value);

// The `width`-byte (1..8) big-endian number at offset `at` of `bytes`, which must hold it.
std::uint64_t BigEndianAt(std::string_view bytes, std::size_t at, int width);

// --- bzip2 streams --------------------------------------------------------------------------

// One bzip2 stream holding `data`, made with block size `blockSize` (1..9; 1 keeps small inputs
// fast).
std::string Compress(std::string_view data, int blockSize = 1);

// `data` cut at the offsets `cuts` (ascending) into several pieces, each its own bzip2 stream,
// concatenated.
std::string CompressPieces(std::string_view data, const std::vector<std::size_t>& cuts);

// One bzip2 stream (block size 900k) whose decompressed content is each piece repeated its count
// of times, in order. Each piece is compressed once, as a single block, and that block's bits are
// repeated, so a stream of gigabytes takes a few kilobytes and no time to make. Every piece must
// fit one block: at most about 900 000 bytes, fewer of them when runs of 4 to 255 equal bytes are
// rare, many more when they are long.
std::string RepeatedBlocks(const std::vector<std::pair<std::string, std::size_t>>& pieces);

// --- bzip2 streams made bit by bit ----------------------------------------------------------

// Where the blocks of a file of bzip2 streams lie, and what libbzip2 decompresses it to.
struct BlockLayout {
    std::string file;                      // the streams, one after another
    std::string content;                   // what they decompress to
    std::vector<std::uint64_t> blockBits;  // the bit offset of every block magic, in order
    std::vector<std::uint64_t> endBits;    // the bit offset of every end-of-stream magic
    std::vector<std::uint64_t> falseBits;  // magics inside a block's bits, where no block starts
};

// One block made here field by field, with its CRC right, for what libbzip2's compressor never
// writes or writes only for some data. Its BWT is made by sorting rotations plainly: keep blocks
// small (some thousands of bytes) unless they are random.
struct HandMadeBlock {
    std::string bytes;  // the bytes before the BWT (1..900 000), after the first run-length stage,
                        // which is left to the caller: the output is FinalStage(bytes)
    bool randomised = false;  // the randomised bit set (the bytes are not randomised)
    int tables = 2;           // tables (2..6) with the code lengths `lengths`, named by selectors
    // The code length of each symbol (the alphabet: the byte values used + 2); empty: a complete
    // code of lengths k and k + 1.
    std::vector<std::uint8_t> lengths;
    // When not empty: one more table, with these lengths, that no selector names (lbzip2 writes
    // one of all 20-bit codes for a block of one symbol).
    std::vector<std::uint8_t> unusedLengths;
    std::uint32_t extraSelectors = 0;  // selectors (each of table 0) beyond those needed
    // Twenty 1 bits before the end-of-block symbol: with an incomplete code, bits that begin no
    // code, where libbzip2 fails.
    bool strayBits = false;
    // When not 0: the selectors spell these 48 bits (a magic that starts no block) from a bit whose
    // offset in the file is `magicShift` modulo 8. All tables are alike, so whichever table a
    // selector names, the block decodes the same; at least four tables are written.
    std::uint64_t magicInSelectors = 0;
    unsigned magicShift = 0;
};

// A stream of block size 9 ("BZh9") of the hand-made `blocks`, with the right block and combined
// CRCs; content is what libbzip2 makes of it (when it decodes it).
BlockLayout HandMadeStream(const std::vector<HandMadeBlock>& blocks);

// A stream of three hand-made blocks of random bytes, whose middle block holds the 48 bits of
// `magic` (0x314159265359, a block's, or 0x177245385090, the end of a stream's) among its
// selectors, from a bit whose offset in the file is `shift` (0..7) modulo 8: in falseBits.
// libbzip2 decodes it to its content.
BlockLayout StreamWithFalseMagic(std::uint64_t magic, unsigned shift);

// bzip2 streams of block size `level`, one for each element of `streams`, whose blocks are those
// that libbzip2 makes of each string of that element compressed alone (each must fit one block),
// spliced: so blocks lie at every bit offset, and the layout knows where. A stream of no strings
// is an empty stream.
BlockLayout SplicedStreams(const std::vector<std::vector<std::string>>& streams, int level = 9);

// The files of `layouts` one after another, and their offsets moved along.
BlockLayout Concatenate(const std::vector<BlockLayout>& layouts);

// The file of `layout` with `count` bits (0..64: the low ones of `bits`, most significant first)
// put in at bit `at`, which lies in its last stream: the bits from there on move along, and the
// last stream ends, as ever, with its combined CRC and zero padding to a whole byte. With a bit
// offset of a block or end-of-stream magic as `at`, these are junk bits between a block and what
// follows it, where libbzip2 fails.
std::string WithBitsInserted(const BlockLayout& layout, std::uint64_t at, std::uint64_t bits,
                             int count);

// The bzip2 stream `stream` (one, as Compress makes it) with one more table in its first block,
// of `length`-bit codes (1..20) for every symbol, that no selector names: what lbzip2 writes for a
// block of one symbol, with 20. Unchanged when the stream has no block or its first block has six
// tables already.
std::string WithUnusedTable(const std::string& stream, int length = 20);

// The output that the final run-length stage of a decoder makes of a block's bytes `bytes`: after
// four equal bytes, the next counts further copies of them.
std::string FinalStage(std::string_view bytes);

// The bytes whose final stage is `data` (FinalStage(FirstStage(data)) == data), as a compressor's
// first run-length stage writes them.
std::string FirstStage(std::string_view data);

// The CRC of bzip2 (CRC-32, polynomial 0x04C11DB7, most significant bit first) of `bytes`.
std::uint32_t Bzip2Crc(std::string_view bytes);

// --- bzip2 streams read back ----------------------------------------------------------------

struct DecompressOptions {
    // The room that each call of the decompressor gets for its output. With 1, every byte that
    // libbzip2 produces before it notices damage counts, also those of a block whose check value
    // then turns out wrong.
    std::size_t bytesPerCall = 65536;
    // Decompression stops once more than this many bytes came out (a bzip2 "bomb").
    std::size_t cap = std::numeric_limits<std::size_t>::max();
};

struct Decompression {
    std::string bytes;  // every byte produced, up to the first damage noticed or beyond the cap
    bool sound = true;  // every stream ended with its checks passed, nothing else follows them,
                        // and the cap was not passed
    std::vector<std::size_t> streamSizes;  // the decompressed size of each stream that ended
};

// Decompresses the bzip2 streams of the file content `file` one after another, as libbzip2's
// low-level interface sees them. An empty file is sound and holds no stream.
Decompression Decompress(std::string_view file, const DecompressOptions& options = {});

// --- HRIT records and headers ---------------------------------------------------------------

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

// Typical segment `number`, decompressed: TypicalRecords for NC x NL, then NC x NL x 2 image bytes.
std::string TypicalContent(int number, std::uint16_t columns = 4, std::uint16_t lines = 2);

// `count` pseudo-random bytes from `seed`, the same for the same seed: no runs, nothing that
// bzip2 can shrink, so that a block of 900 kB holds 900 kB of them.
std::string Pseudorandom(std::size_t count, std::uint32_t seed);

// The body of the first record of `type` among `records`; empty when there is none.
std::string BodyOf(const std::vector<std::string>& records, int type);

// The records of the header at the start of `bytes`, each whole as its length field says, up to
// `headerLength` bytes: the walk ends after the first closing record (type 132 or higher), before
// a record whose length is below 3, and before one that does not fit into `headerLength` bytes or
// into `bytes`. The records of a sound header add up to its length.
std::vector<std::string> HeaderRecords(std::string_view bytes, std::size_t headerLength);

// The total header length field of the primary header at the start of `bytes` (offset 4, 4 bytes).
std::uint32_t TotalHeaderLengthOf(std::string_view bytes);

// --- Files and runs -------------------------------------------------------------------------

// The name of segment `number` (1..10) for `prefix`: the prefix followed by "0NN.bz2".
std::string SegmentFile(const std::string& prefix, int number);

// A temporary directory, removed with everything in it when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path;
};

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);  // empty when it cannot be read

// A Unix domain socket bound to `path`, so that a file of type socket stands there. Returns its
// descriptor, which the caller closes.
int BindSocket(const std::filesystem::path& path);

// A writer at the named pipe `path`, on a thread of its own: as soon as a reader has the pipe open
// (within 20 seconds), it opens it, writes `bytes` once and closes it.
struct PipeWriter {
    PipeWriter(std::filesystem::path path, std::string bytes);
    ~PipeWriter();
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    // Waits for the writer to end (gives up waiting for a reader); true when all of `bytes` went
    // into the pipe.
    bool Finish();

    struct State;
    std::unique_ptr<State> state;
};

// The number of descriptors that this process has open (those of the directory listing them
// included, so compare counts only).
int OpenDescriptorCount();

// How a program is started in its own process.
struct RunOptions {
    // Variables set in the child, over those it inherits.
    std::vector<std::pair<std::string, std::string>> environment;
    // Bit d set: descriptor d (0..2) is closed in the child instead of redirected (standard input
    // from /dev/null, standard output and error captured).
    int closedDescriptors = 0;
    // setrlimit(resource, {value, value}) in the child, in this order.
    std::vector<std::pair<int, rlim_t>> limits;
    // When not negative, and this process runs as root: the child runs as this user, in the group
    // of the same number and no other (65534 is nobody). RunVelmarod then starts a copy of the
    // tool that any user may run, without the test launcher.
    int user = -1;
    // When above 0: the child is sent SIGALRM after this many seconds, which ends a program that
    // does not handle it, so that a run that would wait forever ends.
    unsigned alarmSeconds = 0;
    // RunVelmarod: measure the tool's peak resident memory (through GNU time), unless the build
    // runs it through a launcher.
    bool measurePeak = false;
};

struct RunResult {
    int status = -1;          // exit status; -1 when the process did not exit normally
    int signal = 0;           // the signal that ended it, when one did
    std::string out;          // standard output
    std::string err;          // standard error
    long peakKilobytes = -1;  // with RunOptions::measurePeak: the tool's peak resident memory
};

// Runs `program` (a path) with `arguments` (not the program name), no shell involved, in
// `directory`, and waits for it. The child has only descriptors 0..2, redirected or closed as
// `options` say, so that a limit of N descriptors leaves it N - 3 of its own. A program that
// cannot be started exits with status 127 and says so on standard error.
RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::filesystem::path& directory, const RunOptions& options = {});

// Whether the built velmarod runs without a test launcher (such as valgrind): the program named
// by VELMAROD_TEST_LAUNCHER in the environment where it is set, else the one that the build was
// configured with (the CMake variable of that name).
bool RunsWithoutLauncher();

// The path of the built velmarod.
std::filesystem::path VelmarodBinary();

// Runs the built velmarod (through the test launcher where there is one) as Run does.
RunResult RunVelmarod(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments, const RunOptions& options = {});

// Runs the built velmarod-warm as Run does (never through the test launcher).
RunResult RunWarm(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                  const RunOptions& options = {});

// The thread counts that RunOnAnyThreads runs the tool with; through a launcher, the second list.
inline constexpr int kThreadCounts[] = {1, 2, 3, 10, 64};
inline constexpr int kLauncherThreadCounts[] = {1, 3};

// The reference run of velmarod (VELMAROD_DECODER=libbzip2 on one thread: the passes on one thread
// with libbzip2, no fast path) and the runs that differ from it.
struct ThreadedRuns {
    RunResult one;       // the reference run
    std::string output;  // the output file it left (empty when there is none as a regular file)
    std::string differences;  // one line for each other run that differs; empty: none
};

// Runs velmarod as RunVelmarod does: the reference run, then with each of the kThreadCounts
// (through a launcher, the kLauncherThreadCounts), with the fast path and with
// VELMAROD_DECODER=libbzip2, and compares their status, messages and output file `output`
// (relative to `directory`; compared when it is a regular file, which each run creates anew) with
// the reference run's. Then, but through a launcher, the same with a cache of decoded segments
// (VELMAROD_CACHE, empty at first): a cold run on the fast path, velmarod-warm over every segment
// file present, a warm run on the fast path and one with libbzip2.
ThreadedRuns RunOnAnyThreads(const std::filesystem::path& directory,
                             const std::vector<std::string>& arguments, const std::string& output,
                             const RunOptions& options = {});

// --- An output in memory --------------------------------------------------------------------

// An output file in memory whose writes and moves can be made to fail: the `failingWrite`-th
// write (1-based; 0 for none) and every one after it fail, and so does every move when
// `failingSeek` is set. Unbuffered, so that each write of the tool reaches it as one write. In
// the mode kCountOnly the bytes are counted and dropped, so that gigabytes can pass through it.
struct MemoryOutput {
    enum class Mode { kKeep, kCountOnly };

    MemoryOutput(int failingWrite, bool failingSeek, Mode mode = Mode::kKeep);
    ~MemoryOutput();
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;

    std::FILE* file = nullptr;
    std::string bytes;          // kKeep: what was written, at the positions it was written to
    std::uint64_t written = 0;  // the bytes of every write that succeeded, in both modes
    std::size_t position = 0;
    int writes = 0;
    int failingWrite = 0;
    bool failingSeek = false;
    Mode mode = Mode::kKeep;
};

}  // namespace fixture
