#pragma once

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>

namespace rzcal {

// The NU matrix file: 801 x 600 little-endian 32-bit floats, no header; row 0 is dropped. The 800 x 600
// matrix that remains has the size of a 761 nm image and defines the reference grid of every product.
inline constexpr int kNuMatrixRows = 800;
inline constexpr int kNuMatrixCols = 600;
inline constexpr std::uintmax_t kNuMatrixFileBytes = 4ull * (kNuMatrixRows + 1) * kNuMatrixCols;

// The 800 x 600 CV_32F NU matrix, or nullopt when the file does not hold exactly 480600 values (any
// other byte count, a partial trailing value included). A file that cannot be opened or read throws
// CaptureError.
std::optional<cv::Mat> read_bin(const std::filesystem::path& path);

// A factor of the matrix that cannot be one: NaN, infinite, zero or negative. Such a factor turns its
// pixel of every 761 nm plane into NaN, infinity or a negative radiance that clipping then hides.
struct NuMatrixFault {
  int row = 0;     // of the 800-row matrix, 0-based (row `row + 1` of the file)
  int column = 0;  // 0-based
  float value = 0;
};
// The first such factor in row-major order, or nullopt when every factor is finite and positive.
std::optional<NuMatrixFault> FindNuMatrixFault(const cv::Mat& matrix);

// An NU matrix file as a run takes it: the matrix, or why it is refused (wrong size, a factor that
// cannot be one), in words that name the file and say what to look at.
struct NuMatrixCheck {
  std::optional<cv::Mat> matrix;
  std::string problem;  // empty when `matrix` is set
};
NuMatrixCheck CheckNuMatrixFile(const std::filesystem::path& path);

}  // namespace rzcal
