#include "products/mat_file.hpp"

#include <matio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/partial_file.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameLength = 63;  // MATLAB's namelengthmax; longer names do not load there

bool IsMatlabName(const std::string& name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.empty() || name.size() > kMaxNameLength || !letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !digit(c) && c != '_') return false;
  }
  return true;
}

std::uintmax_t PaddedTo8(std::uintmax_t bytes) { return (bytes + 7) / 8 * 8; }

// The size of the file matio writes for one uncompressed real matrix: the 128-byte header, the matrix
// element's 8-byte tag, then its array flags, dimensions, name and data, each a tagged element padded to
// 8 bytes, a name of up to 4 bytes packed into its tag. matio (1.5.23) reports success when its writes
// fail, a full disk included, so a file of any other size is a failed write.
std::uintmax_t ExpectedFileSize(std::size_t name_length, std::uintmax_t data_bytes) {
  const std::uintmax_t name = name_length <= 4 ? 8 : 8 + PaddedTo8(name_length);
  return 128 + 8 + 16 + 16 + name + 8 + PaddedTo8(data_bytes);
}

template <typename Number>
void WriteMatrix(const fs::path& path, const std::string& variable, const std::vector<std::vector<Number>>& rows,
                 matio_classes class_type, matio_types data_type) {
  if (!IsMatlabName(variable)) throw std::invalid_argument("not a MATLAB variable name: \"" + variable + "\"");
  const std::size_t row_count = rows.size();
  const std::size_t column_count = rows.empty() ? 0 : rows.front().size();
  // MATLAB keeps a matrix column by column.
  std::vector<Number> columns(row_count * column_count);
  for (std::size_t r = 0; r < row_count; ++r) {
    if (rows[r].size() != column_count) {
      throw std::invalid_argument("matrix for " + path.filename().string() + ": row " + std::to_string(r) + " has " +
                                  std::to_string(rows[r].size()) + " values, row 0 has " +
                                  std::to_string(column_count));
    }
    for (std::size_t c = 0; c < column_count; ++c) columns[c * row_count + r] = rows[r][c];
  }

  std::size_t dims[2] = {row_count, column_count};
  const std::unique_ptr<matvar_t, void (*)(matvar_t*)> matrix(
      Mat_VarCreate(variable.c_str(), class_type, data_type, 2, dims, columns.data(), MAT_F_DONT_COPY_DATA),
      &Mat_VarFree);
  if (!matrix) throw OutputError(path, "cannot build the MAT-file variable " + variable);

  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::uintmax_t expected_size = ExpectedFileSize(variable.size(), columns.size() * sizeof(Number));
  PartialFile file(path);
  errno = 0;
  mat_t* mat = Mat_CreateVer(file.path().c_str(), nullptr, MAT_FT_MAT5);
  if (mat == nullptr) {
    const std::string cause = errno != 0 ? std::generic_category().message(errno) : "cannot create the file";
    throw OutputError(path, WriteFailureCause(folder, cause, expected_size));
  }
  // Uncompressed: any MAT-file reader takes it, and its size can be checked.
  const int write_status = Mat_VarWrite(mat, matrix.get(), MAT_COMPRESSION_NONE);
  const int close_status = Mat_Close(mat);
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(file.path(), size_error);
  std::string cause;
  if (size_error) {
    cause = size_error.message();
  } else if (size != expected_size) {
    cause = "wrote " + std::to_string(size) + " of " + std::to_string(expected_size) + " bytes";
  } else if (write_status != 0 || close_status != 0) {
    cause = "matio error " + std::to_string(write_status != 0 ? write_status : close_status);
  }
  if (!cause.empty()) throw OutputError(path, WriteFailureCause(folder, cause, expected_size));
  try {
    file.Commit();
  } catch (const fs::filesystem_error& error) {
    throw OutputError(path, error.code().message());
  }
}

}  // namespace

void WriteMatFile(const fs::path& path, const std::string& variable, const std::vector<std::vector<double>>& rows) {
  WriteMatrix(path, variable, rows, MAT_C_DOUBLE, MAT_T_DOUBLE);
}

void WriteMatFile(const fs::path& path, const std::string& variable, const std::vector<std::vector<float>>& rows) {
  WriteMatrix(path, variable, rows, MAT_C_SINGLE, MAT_T_SINGLE);
}

}  // namespace rzcal
