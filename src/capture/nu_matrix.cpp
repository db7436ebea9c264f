#include "capture/nu_matrix.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "capture/capture_error.hpp"

namespace rzcal {

std::optional<cv::Mat> read_bin(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw CaptureError(path, "", "cannot read the NU matrix file: " + error.message());
  if (size != kNuMatrixFileBytes) return std::nullopt;

  std::ifstream file(path, std::ios::binary);
  // Skip row 0 and read rows 1 to 800 straight into the matrix.
  file.seekg(4 * kNuMatrixCols);
  cv::Mat matrix(kNuMatrixRows, kNuMatrixCols, CV_32F);
  file.read(reinterpret_cast<char*>(matrix.data), 4ll * kNuMatrixRows * kNuMatrixCols);
  if (!file) throw CaptureError(path, "", "cannot read the NU matrix file");

  if constexpr (std::endian::native == std::endian::big) {
    auto* words = reinterpret_cast<std::uint32_t*>(matrix.data);
    std::transform(words, words + matrix.total(), words, [](std::uint32_t w) { return __builtin_bswap32(w); });
  }
  return matrix;
}

}  // namespace rzcal
