/*
 * Reduces a 16-bit HRIT image to a small RGB PNG while holding only one input line in memory.
 * WriteQuicklook checks the header and the file size first, so an input that fails there is
 * refused before an output file is created. Then AddLine adds each line to the box sums, and after
 * every `factor` lines FinishRow turns the sums into a pixel row for libpng. Both work on the same
 * RowAccumulator, which FinishRow zeroes, so one row of boxes must be finished before the next
 * begins.
 */
#include "quicklook_png.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "hrit/fields.h"
#include "io/file.h"

namespace velmarod_tools {
namespace {

constexpr int kMaxQuicklookSide = 1000;
constexpr size_t kPrimaryHeaderLength = 16;
constexpr size_t kImageStructureLength = 9;
constexpr int kMaxCount = 1023;  // 10-bit counts
constexpr int kHatchWidth = 4;   // width of the stripes that mark fill

// Formats a short error text. snprintf returns the length that the full text would have had, so a
// result of 300 is clamped to the 255 characters that fit, and a negative error return gives an
// empty string.
std::string Format(const char* format, auto... args) {
    std::array<char, 256> text{};
    const int n = std::snprintf(text.data(), text.size(), format, args...);
    return std::string(text.data(), static_cast<size_t>(std::clamp(n, 0, 255)));
}

// ---------------------------------------------------------------------------------------------
// libpng reports errors by longjmp to the jump buffer of the png struct. Every call that can
// fail is made from a small function that sets the jump point and owns nothing, so no C++
// object is skipped by the jump.

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::array<char, 200> message{};  // last libpng error

    PngWriter() = default;
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
    ~PngWriter() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

// libpng requires that this handler does not return. The text is copied before the jump, because
// the callers of the small functions below put it in their own error.
void PngError(png_structp png, png_const_charp message) {
    auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
    std::snprintf(writer->message.data(), writer->message.size(), "%s", message);
    png_longjmp(png, 1);
}

// Drops warnings; without a handler libpng would print them on standard error.
void PngWarning(png_structp, png_const_charp) {}

bool PngCreate(PngWriter& writer) {
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, PngError, PngWarning);
    if (writer.png == nullptr) return false;
    writer.info = png_create_info_struct(writer.png);
    return writer.info != nullptr;
}

bool PngBegin(PngWriter& writer, std::FILE* file, uint32_t width, uint32_t height) {
    // Each of these functions sets the jump point anew, because jumping into a function that has
    // already returned is undefined.
    if (setjmp(png_jmpbuf(writer.png))) return false;
    png_init_io(writer.png, file);
    png_set_IHDR(writer.png, writer.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer.png, writer.info);
    return true;
}

bool PngRow(PngWriter& writer, uint8_t* row) {
    if (setjmp(png_jmpbuf(writer.png))) return false;
    png_write_row(writer.png, row);
    return true;
}

bool PngEnd(PngWriter& writer) {
    if (setjmp(png_jmpbuf(writer.png))) return false;
    png_write_end(writer.png, nullptr);
    return true;
}

// Removes the output file on every way out but success.
struct OutputGuard {
    std::string path;
    bool keep = false;
    ~OutputGuard() {
        if (!keep && !path.empty()) std::remove(path.c_str());
    }
};

// Box sums of one output row while the input lines of its blocks are read.
struct RowAccumulator {
    std::vector<uint32_t> sum, valid, fill;
};

// Pixel x goes to box x / factor: with 2750 columns and factor 3, columns 2748 and 2749 share the
// last box, 916. Fill pixels are counted but not summed, so they do not brighten a box that also
// holds image data.
void AddLine(const std::vector<uint8_t>& line, int factor, RowAccumulator& acc) {
    const size_t columns = line.size() / 2;
    for (size_t x = 0; x < columns; ++x) {
        const auto value = static_cast<uint16_t>(GetBigEndian(&line[2 * x], 2));
        const size_t box = x / static_cast<size_t>(factor);
        if (value == kFillPixel) {
            acc.fill[box] += 1;
        } else {
            // Cutting at 1023 keeps the grey in FinishRow within 255. The largest factor is 66,
            // for a side of 65535, so a sum stays below 66 * 66 * 1023 + 1 = 4456189 and fits 32
            // bits.
            acc.sum[box] += std::min<uint32_t>(value, kMaxCount);
            acc.valid[box] += 1;
        }
    }
}

// Turns the sums into RGB pixels of output row `rowIndex` and clears them.
void FinishRow(RowAccumulator& acc, int rowIndex, std::vector<uint8_t>& rgb) {
    for (size_t x = 0; x < acc.sum.size(); ++x) {
        uint8_t* pixel = &rgb[3 * x];
        // A tie counts as image. Every box holds at least one pixel, so when this test fails
        // `valid` is at least 1 and the division by it is defined.
        if (acc.fill[x] > acc.valid[x]) {
            // Adding the row index makes the stripes diagonal: in row 0 pixels 0 to 3 are bright
            // and 4 to 7 dark, and each further row moves the pattern one pixel to the left.
            const bool stripe = ((static_cast<int>(x) + rowIndex) / kHatchWidth) % 2 == 0;
            pixel[0] = stripe ? 255 : 96;
            pixel[1] = 0;
            pixel[2] = stripe ? 255 : 96;
        } else {
            // Both divisions round to the nearest value by adding half the divisor first. A mean
            // count of 100 gives (25500 + 511) / 1023 = 25.
            const uint32_t mean = (acc.sum[x] + acc.valid[x] / 2) / acc.valid[x];
            const auto grey = static_cast<uint8_t>((mean * 255 + kMaxCount / 2) / kMaxCount);
            pixel[0] = pixel[1] = pixel[2] = grey;
        }
        acc.sum[x] = acc.valid[x] = acc.fill[x] = 0;
    }
}

}  // namespace

bool ReadHritLayout(std::FILE* file, HritLayout& layout, std::string& error) {
    HritLayout found;
    bool haveStructure = false;
    int bitsPerPixel = 0;
    // 65535 is the largest length that the 2-byte field can hold, so no record overruns the
    // buffer.
    std::vector<uint8_t> record(65535);
    uint64_t offset = 0;
    do {
        if (std::fread(record.data(), 3, 1, file) != 1) {
            error = offset == 0 ? "not an HRIT file: too short" : "truncated header";
            return false;
        }
        const uint8_t type = record[0];
        const size_t length = GetBigEndian(&record[1], 2);
        // The length includes the 3 bytes just read. A smaller one would make `length - 3` wrap
        // around, and 0 would never move the offset on.
        if (length < 3) {
            error = Format("bad record length %zu at header offset %llu", length,
                           static_cast<unsigned long long>(offset));
            return false;
        }
        if (offset == 0 && (type != 0 || length < kPrimaryHeaderLength)) {
            error = "not an HRIT file: no primary header";
            return false;
        }
        // A record of 3 bytes has no body, and fread returns 0 for an item of size 0, which would
        // look like a truncated file.
        if (length > 3 && std::fread(&record[3], length - 3, 1, file) != 1) {
            error = "truncated header";
            return false;
        }
        if (offset == 0) {
            found.headerLength = static_cast<uint32_t>(GetBigEndian(&record[4], 4));
        }
        if (type == 1) {
            if (length < kImageStructureLength) {
                error = Format("image structure record too short (%zu bytes)", length);
                return false;
            }
            bitsPerPixel = record[3];
            found.columns = static_cast<int>(GetBigEndian(&record[4], 2));
            found.lines = static_cast<int>(GetBigEndian(&record[6], 2));
            haveStructure = true;
        }
        offset += length;
        // Also catches a total length that ends inside a record: if it is 10, the first record of
        // at least 16 bytes already runs past it.
        if (offset > found.headerLength) {
            error = Format("header records run past the total header length %lu",
                           static_cast<unsigned long>(found.headerLength));
            return false;
        }
    } while (offset < found.headerLength);
    if (!haveStructure) {
        error = "no image structure record";
        return false;
    }
    if (bitsPerPixel != 16) {
        error = Format("unsupported %d bits per pixel", bitsPerPixel);
        return false;
    }
    if (found.columns == 0 || found.lines == 0) {
        error = Format("empty image (NC %d, NL %d)", found.columns, found.lines);
        return false;
    }
    layout = found;
    return true;
}

int ReductionFactor(int columns, int lines) {
    const int side = std::max({columns, lines, 1});
    // Rounds up: a side of 1000 gives 1, 1001 gives 2 and 2750 gives 3.
    return (side + kMaxQuicklookSide - 1) / kMaxQuicklookSide;
}

bool WriteQuicklook(const std::string& inputPath, const std::string& outputPath,
                    std::string& error) {
    namespace fs = std::filesystem;
    File input = OpenFile(inputPath, "rb");
    if (!input) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    HritLayout layout;
    if (!ReadHritLayout(input.get(), layout, error)) return false;

    std::error_code ec;
    const uintmax_t fileSize = fs::file_size(inputPath, ec);
    const uint64_t lineBytes = static_cast<uint64_t>(layout.columns) * 2;
    const uint64_t needed = layout.headerLength + lineBytes * static_cast<uint64_t>(layout.lines);
    // A longer file is accepted, and the bytes after the last line are not read.
    if (ec || fileSize < needed) {
        error = Format("truncated image data: %llu of %llu bytes",
                       static_cast<unsigned long long>(ec ? 0 : fileSize),
                       static_cast<unsigned long long>(needed));
        return false;
    }
    // This has to come before the output is opened, since mode "wb" empties an existing file. An
    // output that does not exist yet counts as different.
    if (fs::equivalent(inputPath, outputPath, ec)) {
        error = "the output would overwrite the input";
        return false;
    }

    const int factor = ReductionFactor(layout.columns, layout.lines);
    const int width = (layout.columns + factor - 1) / factor;
    const int height = (layout.lines + factor - 1) / factor;

    OutputGuard guard;  // declared first, so it acts after the file is closed
    File output = OpenFile(outputPath, "wb");
    if (!output) {
        error = "cannot create " + outputPath + ": " + std::strerror(errno);
        return false;
    }
    // Set only once the file is open, so that a failed open does not delete a file that was
    // already there.
    guard.path = outputPath;
    PngWriter png;
    if (!PngCreate(png) ||
        !PngBegin(png, output.get(), static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
        error = "cannot write " + outputPath + ": " + png.message.data();
        return false;
    }

    std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
    const auto boxes = static_cast<size_t>(width);
    RowAccumulator acc{std::vector<uint32_t>(boxes), std::vector<uint32_t>(boxes),
                       std::vector<uint32_t>(boxes)};
    std::vector<uint8_t> rgb(boxes * 3);
    for (int y = 0; y < layout.lines; ++y) {
        if (std::fread(line.data(), line.size(), 1, input.get()) != 1) {
            error = Format("truncated image data at line %d", y + 1);
            return false;
        }
        AddLine(line, factor, acc);
        if ((y + 1) % factor == 0 || y + 1 == layout.lines) {
            FinishRow(acc, y / factor, rgb);
            if (!PngRow(png, rgb.data())) {
                error = "cannot write " + outputPath + ": " + png.message.data();
                return false;
            }
        }
    }
    // The close is part of the write, because buffered bytes may fail to reach the file only then.
    // The guard keeps the output only after both succeed.
    if (!PngEnd(png) || !CloseChecked(std::move(output))) {
        error = "cannot write " + outputPath;
        return false;
    }
    guard.keep = true;
    return true;
}

}  // namespace velmarod_tools
