/*
 * Writes random planes to GeoTIFFs and compares what comes back, bit depth, descriptions and
 * refusals included. Some checks open the file with GDAL directly, so an error shared by the
 * module's writer and reader would still show. The random generators have fixed seeds, which makes
 * each run use the same pixels.
 */
#include "products/geotiff.hpp"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>

#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

TEST(WriteFloatGeoTiff, WritesEveryBandWithItsDescription) {
  testing::TempFolder folder;
  // Different row and column counts, so that swapping width and height would show. The depths are
  // mixed to test the choice of sample type.
  cv::Mat single(5, 7, CV_32F), wide(5, 7, CV_64F);
  cv::RNG(1).fill(single, cv::RNG::UNIFORM, -1, 1);
  cv::RNG(2).fill(wide, cv::RNG::UNIFORM, -1, 1);
  const auto path = folder / "radiance.tif";
  WriteFloatGeoTiff(path, {{single, "761 nm"}, {wide, "L1"}});

  // Opening directly relies on the drivers that WriteFloatGeoTiff has already registered.
  std::unique_ptr<GDALDataset> dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(dataset);
  ASSERT_EQ(dataset->GetRasterCount(), 2);
  EXPECT_EQ(dataset->GetRasterXSize(), 7);
  EXPECT_EQ(dataset->GetRasterYSize(), 5);
  for (int i = 0; i < 2; ++i) {
    GDALRasterBand* band = dataset->GetRasterBand(i + 1);
    EXPECT_EQ(band->GetRasterDataType(), GDT_Float64) << "one 64-bit plane makes the file 64-bit";
    cv::Mat read(5, 7, CV_64F);
    ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, 7, 5, read.data, 7, 5, GDT_Float64, 0, 0), CE_None);
    cv::Mat expected;
    (i == 0 ? single : wide).convertTo(expected, CV_64F);
    // Zero is the right bound even for the 32-bit plane, because every float converts to double
    // exactly.
    EXPECT_EQ(cv::norm(read, expected, cv::NORM_INF), 0);
  }
  EXPECT_STREQ(dataset->GetRasterBand(1)->GetDescription(), "761 nm");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(WriteFloatGeoTiff, RefusesPlanesThatDoNotFitTogether) {
  testing::TempFolder folder;
  // Four different refusals: no plane, heights of 2 and 3, an integer plane, and a folder that
  // does not exist. In the last the plane is valid, so the failure comes from the file and has
  // another type.
  EXPECT_THROW(WriteFloatGeoTiff(folder / "a.tif", {}), std::invalid_argument);
  EXPECT_THROW(WriteFloatGeoTiff(folder / "a.tif", {{cv::Mat(2, 2, CV_32F), "a"}, {cv::Mat(3, 2, CV_32F), "b"}}),
               std::invalid_argument);
  EXPECT_THROW(WriteFloatGeoTiff(folder / "a.tif", {{cv::Mat(2, 2, CV_16U), "a"}}), std::invalid_argument);
  EXPECT_THROW(WriteFloatGeoTiff(folder / "missing/a.tif", {{cv::Mat(2, 2, CV_32F, cv::Scalar(0)), "a"}}),
               std::runtime_error);
}

TEST(WriteGeoTiff, SixteenBitBandsReadBackWithTheirDescriptions) {
  testing::TempFolder folder;
  cv::Mat first(4, 3, CV_16U), second(4, 3, CV_16U);
  // The upper bound is exclusive, so values cover the whole 16-bit range from 0 to 65535. A reader
  // that took them as signed would fail the comparison.
  cv::RNG(3).fill(first, cv::RNG::UNIFORM, 0, 65536);
  cv::RNG(4).fill(second, cv::RNG::UNIFORM, 0, 65536);
  const auto path = folder / "product.tif";
  WriteGeoTiff(path, {{first, "450nm"}, {second, "555nm"}}, SampleType::kUInt16);

  EXPECT_EQ(GeoTiffBandCount(path), 2);
  EXPECT_EQ(GeoTiffBandDescriptions(path), (std::vector<std::string>{"450nm", "555nm"}));
  const std::vector<cv::Mat> read = ReadGeoTiffBands(path, CV_16U);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(cv::norm(read[0], first, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(read[1], second, cv::NORM_INF), 0);
  std::unique_ptr<GDALDataset> dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  ASSERT_TRUE(dataset);
  EXPECT_EQ(dataset->GetRasterBand(1)->GetRasterDataType(), GDT_UInt16);
  double transform[6];
  // GDAL returns CE_None here only for a file that has a transform.
  EXPECT_NE(dataset->GetGeoTransform(transform), CE_None) << "products carry no georeferencing";
  EXPECT_THROW(ReadGeoTiffBands(folder / "missing.tif", CV_16U), std::runtime_error);
}

}  // namespace
}  // namespace rzcal
