#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rzcal {

// Writes one real matrix, rows[r][c], under `variable` as an uncompressed MATLAB version 5 MAT-file that
// appears at `path` only when complete, replacing a file there. No rows, or rows of no cells, make a 0x0 or
// rows x 0 matrix. Throws std::invalid_argument, before anything is written, for ragged rows or a
// `variable` that is not a MATLAB name (a letter, then letters, digits or '_', 63 at most); throws
// OutputError naming the file when it cannot be written.
void WriteMatFile(const std::filesystem::path& path, const std::string& variable,
                  const std::vector<std::vector<double>>& rows);  // stored as double
void WriteMatFile(const std::filesystem::path& path, const std::string& variable,
                  const std::vector<std::vector<float>>& rows);  // stored as single

}  // namespace rzcal
