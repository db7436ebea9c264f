/*
 * Checks the matrix, lays out the whole file in memory, and writes it through a PartialFile that
 * is committed only after the stream has closed without error.
 */
#include "sim/nu_matrix_writer.hpp"

#include <bit>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/nu_matrix.hpp"
#include "core/partial_file.hpp"

namespace rzcal {
namespace {

// Shifting out the low byte first gives the same order on any host: 1.0f is 0x3F800000 and becomes
// 00 00 80 3F.
void AppendLittleEndian(std::vector<char>& bytes, float value) {
  const auto word = std::bit_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
}

}  // namespace

void WriteNuMatrixFile(const std::filesystem::path& path, const cv::Mat& matrix) {
  if (matrix.rows != kNuMatrixRows || matrix.cols != kNuMatrixCols || matrix.type() != CV_32FC1) {
    throw std::invalid_argument("NU matrix file \"" + path.string() + "\": a " + std::to_string(kNuMatrixRows) + " x " +
                                std::to_string(kNuMatrixCols) + " CV_32FC1 matrix is needed");
  }
  std::vector<char> bytes;
  bytes.reserve(kNuMatrixFileBytes);
  // This leading row puts matrix row r at file row r + 1.
  for (int col = 0; col < kNuMatrixCols; ++col) AppendLittleEndian(bytes, 0.0f);
  for (int row = 0; row < kNuMatrixRows; ++row) {
    // Taking the pointer anew for each row also handles a matrix whose rows are not contiguous in
    // memory.
    const float* values = matrix.ptr<float>(row);
    for (int col = 0; col < kNuMatrixCols; ++col) AppendLittleEndian(bytes, values[col]);
  }

  PartialFile partial(path);
  try {
    std::ofstream file(partial.path(), std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a failed last write shows in the stream state before Commit.
    file.close();
    if (!file) throw std::runtime_error("write failed");
    partial.Commit();
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot write NU matrix file \"" + path.string() + "\": " + error.what());
  }
}

}  // namespace rzcal
