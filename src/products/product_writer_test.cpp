#include "products/product_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "testing/exiftool_for_tests.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ProductValues, ReflectanceIsClippedToOne) {
  cv::Mat clipped = (cv::Mat_<double>(1, 4) << 0, 0.2, 0.5, 1);
  const cv::Mat reflectance = ClippedReflectance(clipped, 0.4, 0.9);
  EXPECT_EQ(reflectance.type(), CV_32F);
  EXPECT_FLOAT_EQ(reflectance.at<float>(0, 0), 0);
  EXPECT_FLOAT_EQ(reflectance.at<float>(0, 1), 0.45f);
  EXPECT_FLOAT_EQ(reflectance.at<float>(0, 2), 1);
  EXPECT_FLOAT_EQ(reflectance.at<float>(0, 3), 1);
  EXPECT_FLOAT_EQ(ClippedReflectance(clipped, -1, 1).at<float>(0, 1), 0) << "a negative value becomes 0";
}

// A product whose tagging fails never appears under its name, and the error names the product and
// carries ExifTool's message.
TEST(WriteTaggedProduct, AFailedExifToolCommandLeavesNoProduct) {
  const std::optional<fs::path> exiftool = testing::FindExifTool();
  if (!exiftool) GTEST_SKIP() << "exiftool is not installed";
  testing::TempFolder folder;
  ExifToolSession session(*exiftool, testing::ExifToolConfig());
  const fs::path target = folder / "RZ300_0001_Multi.tif";
  const std::vector<NamedPlane> bands = {{cv::Mat(4, 3, CV_16U, cv::Scalar(7)), "761nm"}};
  const ExifToolCommands failing = [&](const fs::path& written) {
    return std::vector<std::vector<std::string>>{
        {"-Make=x", "-overwrite_original", written.string()},
        {"-TagsFromFile", (folder / "missing.tif").string(), "-all:all", "-overwrite_original", written.string()}};
  };
  try {
    WriteTaggedProduct(target, bands, SampleType::kUInt16, failing, session);
    FAIL() << "the second command fails";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("RZ300_0001_Multi.tif: ExifTool: "));
    EXPECT_THAT(error.what(), HasSubstr("missing.tif"));
  }
  EXPECT_TRUE(fs::is_empty(folder.path())) << "neither the product nor its temporary file";

  const ExifToolCommands tagging = [](const fs::path& written) {
    return std::vector<std::vector<std::string>>{{"-Make=x", "-overwrite_original", written.string()}};
  };
  WriteTaggedProduct(target, bands, SampleType::kUInt16, tagging, session);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1);
}

// ExifTool sees absolute paths, so an output folder whose name starts with "-" is not taken for an option.
TEST(WriteTaggedProduct, AFolderNamedLikeAnOptionIsStillAFolder) {
  const std::optional<fs::path> exiftool = testing::FindExifTool();
  if (!exiftool) GTEST_SKIP() << "exiftool is not installed";
  // Relative to a working folder of the test's own: the same test also runs as another ctest entry (under
  // a decimal-comma locale), maybe at the same time, from the same build folder.
  const testing::TempFolder scratch;
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());
  const fs::path folder = "-overwrite_original_in_place";
  fs::create_directory(folder);
  ExifToolSession session(*exiftool, testing::ExifToolConfig());
  const ExifToolCommands tagging = [](const fs::path& written) {
    EXPECT_TRUE(written.is_absolute()) << written;
    return std::vector<std::vector<std::string>>{{"-Make=x", "-overwrite_original", written.string()}};
  };
  EXPECT_NO_THROW(WriteTaggedProduct(folder / "RZ300_0001_Multi.tif", {{cv::Mat(2, 2, CV_16U, cv::Scalar(1)), "761nm"}},
                                     SampleType::kUInt16, tagging, session));
  EXPECT_TRUE(fs::exists(folder / "RZ300_0001_Multi.tif"));
  fs::current_path(previous);
}

}  // namespace
}  // namespace rzcal
