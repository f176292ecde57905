/*
 * Writes a sample image to the output directory as one bzip2 file per band, and removes the files
 * of the bands left out. WriteSampleSet checks the stream count, creates the directory and builds
 * one Scene that all bands share. WriteSegment then sends the header and the lines of a band
 * through a Bzip2Writer, which gets the stream boundaries from StreamEnds before any data. The
 * first failure ends the run with a message in error, and files finished before it stay on disk.
 */
#include "sample_set.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "sample_bzip2.h"
#include "sample_records.h"
#include "sample_scene.h"
#include "io/file.h"

namespace velmarod_tools {
namespace {

// Generates and compresses one line at a time, so the band is never held in memory as a whole.
bool WriteSegment(const SampleOptions& options, const Scene& scene, int segment,
                  const std::string& path, SampleSummary& summary, std::string& error) {
    const std::vector<unsigned char> header = BuildSegmentHeader(options, segment);
    File file = OpenFile(path, "wb");
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const int lines = BandLines(scene.geometry.size);
    const auto lineBytes = static_cast<std::size_t>(scene.geometry.size) * 2;
    const std::uint64_t imageBytes = BandImageBytes(options);
    auto failed = [&] {
        error = "cannot write " + path;
        return false;
    };
    Bzip2Writer writer;
    // The ends are computed from the full raw size, so the header and lines written below must add
    // up to exactly header.size() + imageBytes.
    if (!StartBzip2(writer, file.get(), StreamEnds(header.size(), imageBytes, options.streams)) ||
        !WriteBzip2(writer, header.data(), header.size())) {
        return failed();
    }
    BandGenerator band = StartBand(scene, segment);
    std::vector<unsigned char> line(lineBytes);
    for (int i = 0; i < lines; ++i) {
        NextLine(band, line.data());
        if (!WriteBzip2(writer, line.data(), line.size())) return failed();
    }
    // The compressor must finish before the file closes, as it may still have output to write.
    // Closing is checked too, because buffered bytes can fail to reach the disk at that point.
    if (!FinishBzip2(writer) || !CloseChecked(std::move(file))) return failed();
    // Counted only once the file is complete, so a failed segment adds nothing.
    summary.segmentsWritten += 1;
    summary.rawBytes += header.size() + imageBytes;
    summary.compressedBytes += writer.compressed;
    return true;
}

}  // namespace

// Gives the raw offsets where each stream ends; the last one is always the total. The stream count
// must be at least 1, since it is a divisor. A 100-byte header and 900 image bytes in 4 streams
// give 250, 500, 750 and 1000.
std::vector<std::uint64_t> StreamEnds(std::uint64_t headerBytes, std::uint64_t imageBytes,
                                      int streams) {
    const auto n = static_cast<std::uint64_t>(streams);
    const std::uint64_t total = headerBytes + imageBytes;
    // When an equal part would not reach past the header, the first stream takes the whole header
    // plus its share of the image. With 100 and 300 bytes in 8 streams, a part would be 50, so the
    // ends start at 137 and 175.
    const bool equalParts = total / n > headerBytes;
    std::vector<std::uint64_t> ends;
    for (std::uint64_t k = 1; k <= n; ++k) {
        ends.push_back(equalParts ? total * k / n : headerBytes + imageBytes * k / n);
    }
    return ends;
}

bool CheckStreams(const SampleOptions& options, std::string& error) {
    const std::uint64_t imageBytes = BandImageBytes(options);
    // A negative count turns into a huge unsigned number and is refused as well. A 40 x 40 image
    // has 320 bytes per segment, so 321 streams are too many.
    if (static_cast<std::uint64_t>(options.streams) <= imageBytes) return true;
    error = "--streams " + std::to_string(options.streams) + ": a segment of this image has only " +
            std::to_string(imageBytes) + " image bytes, and every stream needs at least one";
    return false;
}

bool WriteSampleSet(const SampleOptions& options, SampleSummary& summary, std::string& error) {
    namespace fs = std::filesystem;
    summary = SampleSummary{};
    // Comes before anything touches the disk, so refused options leave no directory behind.
    if (!CheckStreams(options, error)) return false;
    std::error_code ec;
    fs::create_directories(options.outputDir, ec);
    if (ec) {
        error = "cannot create directory " + options.outputDir + ": " + ec.message();
        return false;
    }
    const Scene scene = MakeScene(options.kind, ImageSize(options), options.seed);
    for (int segment = 1; segment <= kSegmentCount; ++segment) {
        const std::string path =
            (fs::path(options.outputDir) / SegmentFileName(options, segment)).string();
        if (options.skip[static_cast<std::size_t>(segment - 1)]) {
            // A file from an earlier run would make the segment look present. Removing one that
            // does not exist is not an error.
            fs::remove(path, ec);
            if (ec) {
                error = "cannot remove " + path + ": " + ec.message();
                return false;
            }
            continue;
        }
        if (!WriteSegment(options, scene, segment, path, summary, error)) return false;
    }
    return true;
}

}  // namespace velmarod_tools
