#include "capture/nu_matrix.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "capture/capture_error.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using testing::TempFolder;

// Value k of the file is k, so every element shows where it came from.
void WriteValues(const std::filesystem::path& path, std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t k = 0; k < count; ++k) values[k] = static_cast<float>(k);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), 4 * count);
}

TEST(ReadBin, DropsRowZeroAndKeepsRowMajorLayout) {
  TempFolder folder;
  WriteValues(folder / "nu.bin", 480600);
  const std::optional<cv::Mat> matrix = read_bin(folder / "nu.bin");
  ASSERT_TRUE(matrix.has_value());
  EXPECT_EQ(matrix->rows, 800);
  EXPECT_EQ(matrix->cols, 600);
  EXPECT_EQ(matrix->type(), CV_32F);
  EXPECT_EQ(matrix->at<float>(0, 0), 600.0f);
  EXPECT_EQ(matrix->at<float>(0, 599), 1199.0f);
  EXPECT_EQ(matrix->at<float>(799, 599), 480599.0f);
}

TEST(ReadBin, AnyOtherLengthIsNotAMatrix) {
  TempFolder folder;
  for (const std::size_t count : {480599u, 480601u, 0u}) {
    WriteValues(folder / "nu.bin", count);
    EXPECT_FALSE(read_bin(folder / "nu.bin").has_value()) << count << " values";
  }
  WriteValues(folder / "nu.bin", 480600);
  std::ofstream(folder / "nu.bin", std::ios::binary | std::ios::app) << 'x';  // a stray byte
  EXPECT_FALSE(read_bin(folder / "nu.bin").has_value());
}

TEST(ReadBin, AMissingFileThrows) {
  TempFolder folder;
  EXPECT_THROW(read_bin(folder / "missing.bin"), CaptureError);
}

}  // namespace
}  // namespace rzcal
