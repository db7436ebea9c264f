/*
 * Checks the NU matrix loader with files written into a temporary folder and with matrices built
 * in memory. Files are filled with their own value indices, so an element's value tells which file
 * position it was read from. The cases cover layout, wrong lengths, bad factors, the wording of
 * refusals and a missing file.
 */
#include "capture/nu_matrix.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using testing::TempFolder;

// Value k of the file is k, so every element shows where it came from.
void WriteValues(const std::filesystem::path& path, std::size_t count) {
  // Floats hold whole numbers exactly up to 16777216, so indices up to 480600 survive the
  // conversion unchanged.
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
  // File row 0 holds values 0 to 599, so the first element kept is 600.
  EXPECT_EQ(matrix->at<float>(0, 0), 600.0f);
  EXPECT_EQ(matrix->at<float>(0, 599), 1199.0f);
  // The last element comes from file row 800, column 599: 800 x 600 + 599 = 480599.
  EXPECT_EQ(matrix->at<float>(799, 599), 480599.0f);
}

TEST(ReadBin, AnyOtherLengthIsNotAMatrix) {
  TempFolder folder;
  // One value short, one too many, and an empty file; each write replaces the previous file.
  for (const std::size_t count : {480599u, 480601u, 0u}) {
    WriteValues(folder / "nu.bin", count);
    EXPECT_FALSE(read_bin(folder / "nu.bin").has_value()) << count << " values";
  }
  WriteValues(folder / "nu.bin", 480600);
  // Opened for appending, the file grows to 1922401 bytes, a length that is no whole number of
  // floats.
  std::ofstream(folder / "nu.bin", std::ios::binary | std::ios::app) << 'x';  // a stray byte
  EXPECT_FALSE(read_bin(folder / "nu.bin").has_value());
}

// Puts each kind of bad factor at row 12, column 34. The reported position has to be that one,
// which shows that the scan goes row by row from the top.
TEST(NuMatrixFault, FindsTheFirstFactorThatCannotBeOne) {
  struct Case {
    const char* label;
    float value;
  };
  const Case cases[] = {{"NaN", std::numeric_limits<float>::quiet_NaN()},
                        {"PlusInfinity", std::numeric_limits<float>::infinity()},
                        {"MinusInfinity", -std::numeric_limits<float>::infinity()},
                        {"Zero", 0.0f},
                        {"NegativeZero", -0.0f},
                        {"Negative", -0.5f}};
  for (const Case& c : cases) {
    // Names the running case in failure output, since the assertions below are the same for all
    // six.
    SCOPED_TRACE(c.label);
    cv::Mat matrix(800, 600, CV_32F, cv::Scalar(1.0f));
    matrix.at<float>(799, 599) = 0.0f;  // a later fault must not be the one reported
    matrix.at<float>(12, 34) = c.value;
    const std::optional<NuMatrixFault> fault = FindNuMatrixFault(matrix);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->row, 12);
    EXPECT_EQ(fault->column, 34);
  }
  const cv::Mat fine(800, 600, CV_32F, cv::Scalar(1e-30f));
  EXPECT_FALSE(FindNuMatrixFault(fine).has_value()) << "tiny but positive factors are factors";
}

// Covers both refusals in turn, size first and then a bad factor, and compares whole messages
// because they are what a user gets to read.
TEST(CheckNuMatrixFile, SaysWhichFileAndWhy) {
  TempFolder folder;
  WriteValues(folder / "RZ300_NU.bin", 480601);
  EXPECT_EQ(CheckNuMatrixFile(folder / "RZ300_NU.bin").problem,
            "RZ300_NU.bin: 1922404 bytes, 1922400 expected (801 x 600 32-bit floats)");
  // Value k of the file is k: row 0 of the matrix starts at 600, so the first bad factor is a NaN put there.
  WriteValues(folder / "RZ300_NU.bin", 480600);
  {
    // Opening for reading and writing keeps the existing content, where writing alone would
    // truncate the file. The enclosing block closes the stream, so the NaN is on disk before the
    // check reads it.
    std::fstream file(folder / "RZ300_NU.bin", std::ios::binary | std::ios::in | std::ios::out);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Skips the unused first row, two matrix rows and 7 values: float 1807, at byte 7228. It must
    // be reported as row 2, column 7.
    file.seekp(4 * (600 + 2 * 600 + 7));
    file.write(reinterpret_cast<const char*>(&nan), 4);
  }
  // The file's only zero is value 0 in the dropped row, so the NaN is the first fault that the
  // scan can meet.
  const NuMatrixCheck check = CheckNuMatrixFile(folder / "RZ300_NU.bin");
  EXPECT_FALSE(check.matrix.has_value());
  EXPECT_EQ(check.problem,
            "RZ300_NU.bin: factor NaN at row 2, column 7 (counted from 0, after the file's unused first row); every "
            "factor must be finite and above 0");
}

// Unlike a wrong length, which gives nullopt, a file whose size cannot be queried is an error.
TEST(ReadBin, AMissingFileThrows) {
  TempFolder folder;
  EXPECT_THROW(read_bin(folder / "missing.bin"), CaptureError);
}

}  // namespace
}  // namespace rzcal
