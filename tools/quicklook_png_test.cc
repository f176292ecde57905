/*
 * Tests the quick look from file to file: a small joined image is built in memory, written to a
 * temporary directory and passed to WriteQuicklook, and then the PNG is decoded or its absence
 * checked. JoinedFile supplies the well-formed input, and the tests of bad headers overwrite or
 * cut its bytes. Within a test the cases share one input path and one output path, so a PNG left
 * by one case would be seen by the next.
 */
#include "quicklook_png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "hrit/fields.h"

namespace velmarod_tools {
namespace {

namespace fs = std::filesystem;

constexpr size_t kTotalHeaderLengthAt = 4;  // file offset of the primary header's field
constexpr size_t kStructureAt = 16;         // file offset of the image structure record

// A joined HRIT file: primary header, image structure, annotation and closing record, then
// `bands` bands of `bandLines` lines; band b holds the count 100 * (b + 1), except the
// missing band, which holds fill bytes.
std::vector<uint8_t> JoinedFile(int columns, int bandLines, int bands, int missingBand = -1) {
    std::string file = fixture::Header({
        fixture::PrimaryHeader(0, 0),
        fixture::ImageStructure(static_cast<uint16_t>(columns),
                                static_cast<uint16_t>(bandLines * bands)),
        fixture::Record(4, "HRIT_MTSAT1_202612150000_FD01IR1"),
        fixture::Record(132, "OK"),
    });
    for (int band = 0; band < bands; ++band) {
        // With ten bands the highest count is 1000, still below the 10-bit limit of 1023, so the
        // writer does not cut it.
        const auto count = static_cast<uint16_t>(band == missingBand ? 0xFFFF : 100 * (band + 1));
        for (int i = 0; i < columns * bandLines; ++i) file += fixture::U16(count);
    }
    return std::vector<uint8_t>(file.begin(), file.end());
}

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    // Pixels are packed, 3 bytes each, row after row: in a picture 40 wide, pixel (2, 1) starts at
    // byte 3 * 42 = 126.
    const uint8_t* At(uint32_t x, uint32_t y) const { return &rgb[3 * (y * width + x)]; }
};

// Uses libpng's simplified reader. The version must be set before the file is opened, and the
// format before PNG_IMAGE_SIZE, which derives the buffer size from it. A row stride of 0 means
// rows without padding.
bool ReadPng(const fs::path& path, Picture& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
}

class QuicklookTest : public testing::Test {
protected:
    fs::path Write(const std::vector<uint8_t>& bytes) const {
        const fs::path path = dir_.path / "joined";
        fixture::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    fs::path png() const { return dir_.path / "out.png"; }

    fixture::TempDir dir_;
};

// In each case the band height is a multiple of the reduction factor, such as 300 lines at factor
// 3, so no box mixes two bands and its grey comes from a single count.
TEST_F(QuicklookTest, ReducesToAtMostAboutAThousandPixelsKeepingTheAspect) {
    const struct {
        int columns, bandLines, bands;
        uint32_t width, height;
    } cases[] = {
        {40, 4, 10, 40, 40},       // small images keep their size
        {1000, 1, 3, 1000, 3},     // exactly 1000 across
        {1001, 2, 10, 501, 10},    // factor 2, partial last box
        {2750, 3, 10, 917, 10},    // the infrared width: factor 3
        {100, 300, 10, 34, 1000},  // tall image: the lines decide
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << " x " << c.bandLines * c.bands);
        std::string error;
        ASSERT_TRUE(
            WriteQuicklook(Write(JoinedFile(c.columns, c.bandLines, c.bands)), png(), error))
            << error;
        Picture picture;
        ASSERT_TRUE(ReadPng(png(), picture));
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height);
        // Every band's count, scaled from 10 to 8 bits, shows as grey.
        const uint8_t* first = picture.At(0, 0);
        EXPECT_EQ(first[0], (100 * 255 + 511) / 1023);
        EXPECT_EQ(first[1], first[0]);
        EXPECT_EQ(first[2], first[0]);
    }
}

// A 40 x 40 image has factor 1, so each input pixel becomes one output pixel and the missing band
// 2 covers exactly rows 8 to 11.
TEST_F(QuicklookTest, MissingBandShowsAsHatch) {
    std::string error;
    ASSERT_TRUE(WriteQuicklook(Write(JoinedFile(40, 4, 10, 2)), png(), error)) << error;
    Picture picture;
    ASSERT_TRUE(ReadPng(png(), picture));
    ASSERT_EQ(picture.height, 40u);
    for (uint32_t y = 0; y < picture.height; ++y) {
        const bool fill = y / 4 == 2;
        int stripes[2] = {0, 0};
        for (uint32_t x = 0; x < picture.width; ++x) {
            const uint8_t* p = picture.At(x, y);
            if (fill) {
                ASSERT_EQ(p[1], 0) << x << "," << y;
                ASSERT_EQ(p[0], p[2]);
                // Slot 0 counts the bright shade and slot 1 the dark one. The stripes are 4 pixels
                // wide, so each fill row of 40 pixels must show both.
                stripes[p[0] == 255 ? 0 : 1] += 1;
            } else {
                // Rounds as the writer does: row 39 lies in band 9 with count 1000, which gives
                // 255511 / 1023 = 249.
                const auto grey = static_cast<uint8_t>((100 * (y / 4 + 1) * 255 + 511) / 1023);
                ASSERT_EQ(p[0], grey) << x << "," << y;
                ASSERT_EQ(p[1], grey);
                ASSERT_EQ(p[2], grey);
            }
        }
        if (fill) {
            EXPECT_GT(stripes[0], 0);
            EXPECT_GT(stripes[1], 0);
        }
    }
}

TEST_F(QuicklookTest, RejectsMalformedInputWithoutLeavingOutput) {
    const std::vector<uint8_t> good = JoinedFile(8, 2, 3);
    const size_t headerLength = GetBigEndian(&good[kTotalHeaderLengthAt], 4);
    auto with = [&](size_t offset, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> file = good;
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
        return file;
    };
    auto cut = [&](size_t size) {
        return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    };
    // Each entry breaks a rule of the header reader or of the size check. The good image is 8 x 6
    // pixels, 96 bytes, so NL 7 asks for 112 bytes and NC 65535 for 786420, more than the file
    // holds. Total header lengths of 10 and 20 end inside the first and the second record.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"empty file", {}},
        {"image data one byte short", cut(good.size() - 1)},
        {"first record not a primary header", with(0, {1})},
        {"primary header of length 3", with(1, {0, 3})},
        {"record length 0", with(kStructureAt + 1, {0, 0})},
        {"record length 2", with(kStructureAt + 1, {0, 2})},
        {"record length past the header", with(kStructureAt + 1, {0x7F, 0xFF})},
        {"total header length inside the first record", with(4, {0, 0, 0, 10})},
        {"total header length inside a record", with(4, {0, 0, 0, 20})},
        {"total header length past the end", with(4, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"image structure record too short", with(kStructureAt + 1, {0, 8})},
        {"no image structure record", with(kStructureAt, {3})},
        {"8 bits per pixel", with(kStructureAt + 3, {8})},
        {"NC 0", with(kStructureAt + 4, {0, 0})},
        {"NL 0", with(kStructureAt + 6, {0, 0})},
        {"NL larger than the data", with(kStructureAt + 6, {0, 7})},
        {"NC 65535", with(kStructureAt + 4, {0xFF, 0xFF})},
    };
    // Every shorter piece of the header has to fail, whether it ends between two records or inside
    // one.
    for (size_t size = 1; size < headerLength; ++size) {
        cases.push_back({"header cut at " + std::to_string(size), cut(size)});
    }
    // The fixed seed gives the same bytes in every run, since the standard defines the output of
    // mt19937 exactly.
    std::mt19937 random(12345);
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> garbage(random() % 2000);
        for (uint8_t& b : garbage) b = static_cast<uint8_t>(random());
        cases.push_back({"garbage " + std::to_string(i), garbage});
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(WriteQuicklook(Write(bytes), png(), error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(fs::exists(png()));
    }
}

// Up to three bytes of the header, or of the first 8 bytes of pixels after it, are overwritten at
// random. The file may still be valid afterwards, so neither result is demanded, only that the
// return value, the output file and the error text agree.
TEST_F(QuicklookTest, SurvivesDamagedHeaders) {
    const std::vector<uint8_t> good = JoinedFile(8, 2, 3);
    const size_t headerLength = GetBigEndian(&good[kTotalHeaderLengthAt], 4);
    std::mt19937 random(54321);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> file = good;
        for (int k = 0; k < 3; ++k) {
            file[random() % (headerLength + 8)] = static_cast<uint8_t>(random());
        }
        std::string error;
        const bool written = WriteQuicklook(Write(file), png(), error);
        EXPECT_EQ(written, fs::exists(png())) << i;
        EXPECT_EQ(written, error.empty()) << i;
        // Otherwise the PNG of one round would make a later failure look as if it had left output
        // behind.
        fs::remove(png());
    }
}

TEST_F(QuicklookTest, ReportsFilesThatCannotBeOpenedOrWritten) {
    std::string error;
    EXPECT_FALSE(WriteQuicklook((dir_.path / "absent").string(), png(), error));
    EXPECT_FALSE(error.empty());
    const fs::path input = Write(JoinedFile(8, 2, 3));
    EXPECT_FALSE(WriteQuicklook(input, dir_.path / "no" / "such" / "dir.png", error));
    // Here input and output are the same file. The unchanged size below shows that the call was
    // refused before the file was opened for writing, which would have emptied it.
    EXPECT_FALSE(WriteQuicklook(input, input, error));
    EXPECT_EQ(fs::file_size(input), JoinedFile(8, 2, 3).size());
}

}  // namespace
}  // namespace velmarod_tools
