#pragma once

// Writes the NU matrix file that read_bin reads: 801 rows of 600 little-endian 32-bit floats, no header.
// Row 0, which the reader drops, is written as zeros.

#include <filesystem>
#include <opencv2/core.hpp>

namespace rzcal {

// `matrix`: kNuMatrixRows x kNuMatrixCols, CV_32FC1. Replaces a file at `path`; a failure leaves nothing
// behind. Throws std::invalid_argument for a matrix of another size or type, std::runtime_error naming
// the file otherwise.
void WriteNuMatrixFile(const std::filesystem::path& path, const cv::Mat& matrix);

}  // namespace rzcal
