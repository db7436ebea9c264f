#pragma once

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <optional>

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

}  // namespace rzcal
