/*
 * Checks that raw TIFF images decode to exactly the samples written, and that an unusable image
 * gives one descriptive error. The tests write small files into a temporary folder and read them
 * back through ReadRawSamples. Strips and tiles are both covered because the reader handles them
 * on separate paths.
 */
#include "radiometry/correction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>

#include "core/errors.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A one-channel TIFF of `samples` (CV_16U or CV_8U), in strips or 16 x 16 tiles.
void WriteTiff(const fs::path& path, const cv::Mat& samples, bool tiled) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  // A failed ASSERT returns from this helper alone, and the calling test goes on.
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, samples.cols);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, samples.rows);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, samples.depth() == CV_16U ? 16 : 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (tiled) {
    // The TIFF standard requires tile sides to be multiples of 16, so this is the smallest tile
    // allowed.
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
    cv::Mat tile(16, 16, samples.type());
    for (int y = 0; y < samples.rows; y += 16) {
      for (int x = 0; x < samples.cols; x += 16) {
        // One buffer serves all the tiles; clearing it keeps the previous tile's samples out of
        // the padding of an edge tile.
        tile.setTo(0);
        // For 37 x 21 samples the tile at x = 16, y = 32 keeps only 21 - 16 = 5 columns and 37 -
        // 32 = 5 rows.
        const cv::Rect inside = cv::Rect(x, y, 16, 16) & cv::Rect(0, 0, samples.cols, samples.rows);
        samples(inside).copyTo(tile(cv::Rect(0, 0, inside.width, inside.height)));
        ASSERT_GE(TIFFWriteTile(tiff, tile.data, x, y, 0, 0), 0);
      }
    }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 4);
    for (int row = 0; row < samples.rows; ++row)
      ASSERT_GE(TIFFWriteScanline(tiff, const_cast<uchar*>(samples.ptr(row)), row, 0), 0);
  }
  TIFFClose(tiff);
}

cv::Mat Ramp(int rows, int cols, int depth) {
  cv::Mat samples(rows, cols, CV_MAKETYPE(depth, 1));
  // The values are uniformly random, so a misplaced row or tile shows up. The upper bound is
  // exclusive: 65536 and 256 cover the full range of their depths.
  cv::randu(samples, 0, depth == CV_16U ? 65536 : 256);
  return samples;
}

TEST(ReadRawSamples, StripsAndTilesGiveTheSameSamples) {
  testing::TempFolder folder;
  // Odd sizes, so the last tiles hang over the image's edges.
  const cv::Mat samples = Ramp(37, 21, CV_16U);
  for (const bool tiled : {false, true}) {
    SCOPED_TRACE(tiled ? "tiled" : "strips");
    const fs::path path = folder / (tiled ? "tiled.tif" : "strips.tif");
    WriteTiff(path, samples, tiled);
    const cv::Mat read = ReadRawSamples(path);
    ASSERT_EQ(read.type(), CV_16UC1);
    EXPECT_EQ(cv::norm(read, samples, cv::NORM_INF), 0);
  }
}

TEST(ReadRawSamples, ABadImageIsOneErrorNamingTheFileAndTheCause) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> write;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"NotATiff", [](const fs::path& path) { std::ofstream(path) << "junk"; }, "the image does not decode"},
      {"Truncated",
       [](const fs::path& path) {
         WriteTiff(path, Ramp(64, 64, CV_16U), false);
         // The samples take 64 * 64 * 2 = 8192 bytes and libtiff writes the directory after them
         // on closing. A cut at 4000 bytes therefore loses the directory, and the failure comes on
         // opening rather than while reading a row.
         fs::resize_file(path, 4000);
       },
       "the image does not decode (Can not read TIFF directory count)"},
      {"EightBit", [](const fs::path& path) { WriteTiff(path, Ramp(8, 8, CV_8U), false); },
       "16-bit one-channel samples expected, found 1 channel(s) of 8 bits"},
  };
  testing::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = folder / "RZ300_0001_750nm.tif";
    c.write(path);
    ::testing::internal::CaptureStderr();
    try {
      ReadRawSamples(path);
      ADD_FAILURE() << "no error";
    } catch (const CaptureError& error) {
      EXPECT_THAT(error.what(), HasSubstr("RZ300_0001_750nm.tif: "));
      EXPECT_THAT(error.what(), HasSubstr(c.cause));
    }
    // Fetching the text also ends the capture, which must happen in each case before the next one
    // starts its own.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "libtiff must not print on its own";
  }
}

}  // namespace
}  // namespace rzcal
