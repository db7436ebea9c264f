/*
 * Checks the writer against read_bin and the raw bytes, then its two kinds of failure: a matrix it
 * must refuse and a path it cannot write. Each test works in its own TempFolder, so the failure
 * tests can require that folder to stay empty.
 */
#include "sim/nu_matrix_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/nu_matrix.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using ::rzcal::testing::TempFolder;

TEST(WriteNuMatrixFile, ReadsBackThroughTheReaderWithRowZeroAsZeros) {
  TempFolder folder;
  cv::Mat matrix(kNuMatrixRows, kNuMatrixCols, CV_32F);
  for (int row = 0; row < matrix.rows; ++row) {
    // Every cell gets its own non-zero value, so a shifted row or swapped cell would show. The
    // largest, 479999.5, is still exact in a float, which allows the comparison with 0 below.
    for (int col = 0; col < matrix.cols; ++col) matrix.at<float>(row, col) = 0.5f + row * kNuMatrixCols + col;
  }
  const std::filesystem::path path = folder / "RZ300_761nm_NU.bin";
  WriteNuMatrixFile(path, matrix);

  EXPECT_EQ(std::filesystem::file_size(path), kNuMatrixFileBytes);
  const std::optional<cv::Mat> read = read_bin(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(cv::norm(*read, matrix, cv::NORM_INF), 0);

  // Filled with ones so that a short or failed read leaves non-zero bytes and fails the count.
  std::vector<char> row_zero(4 * kNuMatrixCols, 1);
  std::ifstream(path, std::ios::binary).read(row_zero.data(), static_cast<std::streamsize>(row_zero.size()));
  EXPECT_EQ(std::count(row_zero.begin(), row_zero.end(), 0), static_cast<long>(row_zero.size()));
}

// The parameter is the matrix the writer must refuse.
class WriteNuMatrixFileRefusal : public ::testing::TestWithParam<cv::Mat> {};

TEST_P(WriteNuMatrixFileRefusal, RejectsAMatrixOfAnotherSizeOrTypeAndLeavesNoFile) {
  TempFolder folder;
  EXPECT_THROW(WriteNuMatrixFile(folder / "nu.bin", GetParam()), std::invalid_argument);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Covers an empty matrix, one row too many, one column too few, and the right size with doubles.
INSTANTIATE_TEST_SUITE_P(OtherMatrices, WriteNuMatrixFileRefusal,
                         ::testing::Values(cv::Mat(), cv::Mat(kNuMatrixRows + 1, kNuMatrixCols, CV_32F),
                                           cv::Mat(kNuMatrixRows, kNuMatrixCols - 1, CV_32F),
                                           cv::Mat(kNuMatrixRows, kNuMatrixCols, CV_64F)));

TEST(WriteNuMatrixFile, MissingFolderIsARuntimeErrorNamingTheFile) {
  TempFolder folder;
  const std::filesystem::path path = folder / "absent" / "nu.bin";
  try {
    // The matrix is valid, so the missing folder is what makes the call fail. An invalid_argument
    // would not be caught below, as it is no runtime_error.
    WriteNuMatrixFile(path, cv::Mat(kNuMatrixRows, kNuMatrixCols, CV_32F, cv::Scalar(1)));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
  }
  // The writer must not create the missing parent folder either.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace rzcal
