/*
 * Loads the NU matrix file and decides whether a run can use it. CheckNuMatrixFile calls read_bin,
 * which tests the byte count before reading, then FindNuMatrixFault, which scans the factors.
 * Wrong size and bad factors come back as a message, while a file that cannot be read throws.
 */
#include "capture/nu_matrix.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "core/errors.hpp"

namespace rzcal {

std::optional<cv::Mat> read_bin(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw CaptureError(path, "", "cannot read the NU matrix file: " + error.message());
  // 4 x 801 x 600 = 1922400 bytes. Comparing bytes, not whole values, also rejects a file with a
  // partial last float.
  if (size != kNuMatrixFileBytes) return std::nullopt;

  std::ifstream file(path, std::ios::binary);
  // Skip row 0 and read rows 1 to 800 straight into the matrix.
  file.seekg(4 * kNuMatrixCols);
  // A newly allocated matrix has no gaps between its rows, so a single read of 1920000 bytes can
  // fill all of it.
  cv::Mat matrix(kNuMatrixRows, kNuMatrixCols, CV_32F);
  file.read(reinterpret_cast<char*>(matrix.data), 4ll * kNuMatrixRows * kNuMatrixCols);
  // A failed open or seek leaves the stream in its failed state, and a short read sets it too, so
  // this one test covers all three.
  if (!file) throw CaptureError(path, "", "cannot read the NU matrix file");

  // The file is little-endian; a big-endian machine has to swap the bytes of each value before it
  // is used as a float.
  if constexpr (std::endian::native == std::endian::big) {
    auto* words = reinterpret_cast<std::uint32_t*>(matrix.data);
    std::transform(words, words + matrix.total(), words, [](std::uint32_t w) { return __builtin_bswap32(w); });
  }
  return matrix;
}

// Stops at the first bad factor, so its cost is a full scan only for a good matrix. The type
// assertion guards the float row pointers below.
std::optional<NuMatrixFault> FindNuMatrixFault(const cv::Mat& matrix) {
  CV_Assert(matrix.type() == CV_32FC1);
  for (int row = 0; row < matrix.rows; ++row) {
    const float* factor = matrix.ptr<float>(row);
    for (int col = 0; col < matrix.cols; ++col) {
      // Negative zero is refused as well, because -0.0 > 0 is false.
      if (!(std::isfinite(factor[col]) && factor[col] > 0)) return NuMatrixFault{row, col, factor[col]};
    }
  }
  return std::nullopt;
}

NuMatrixCheck CheckNuMatrixFile(const std::filesystem::path& path) {
  NuMatrixCheck check;
  const std::string name = path.filename().string();
  std::optional<cv::Mat> matrix = read_bin(path);
  if (!matrix) {
    check.problem = name + ": " + std::to_string(std::filesystem::file_size(path)) + " bytes, " +
                    std::to_string(kNuMatrixFileBytes) + " expected (" + std::to_string(kNuMatrixRows + 1) + " x " +
                    std::to_string(kNuMatrixCols) + " 32-bit floats)";
    return check;
  }
  if (const std::optional<NuMatrixFault> fault = FindNuMatrixFault(*matrix)) {
    const float v = fault->value;
    // to_chars writes the shortest digits that read back as the same float, so -0.5 is shown as
    // "-0.5", and 32 characters are ample. It adds no terminating zero, hence the end pointer.
    char shortest[32];
    const char* end = std::to_chars(shortest, shortest + sizeof shortest, v).ptr;
    const std::string value = std::isnan(v)   ? "NaN"
                              : std::isinf(v) ? (v > 0 ? "+inf" : "-inf")
                                              : std::string(static_cast<const char*>(shortest), end);
    check.problem = name + ": factor " + value + " at row " + std::to_string(fault->row) + ", column " +
                    std::to_string(fault->column) +
                    " (counted from 0, after the file's unused first row); every factor must be finite and above 0";
    return check;
  }
  // Reached only with the size and all factors accepted, so `problem` is still empty here.
  check.matrix = std::move(matrix);
  return check;
}

}  // namespace rzcal
