// Arbitrary bytes as the NU matrix file, as they are and tiled to the one size the reader takes, so that
// the factor checks see every kind of float. The reader's verdict is checked against a plain scan.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "capture/nu_matrix.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"

namespace rzcal {
namespace {

using fuzz::Check;

// The file's little-endian floats are compared with the matrix byte for byte.
static_assert(std::endian::native == std::endian::little);

NuMatrixCheck CheckFile(const std::filesystem::path& path) {
  try {
    return CheckNuMatrixFile(path);
  } catch (const CaptureError&) {
    fuzz::Fail("a readable NU matrix file of any size gives a check, not CaptureError");
  }
}

// The first factor after the file's unused row that cannot be one, in row-major order.
std::optional<std::size_t> FirstFault(const std::string& file) {
  for (std::size_t i = kNuMatrixCols; i < file.size() / 4; ++i) {
    float factor;
    std::memcpy(&factor, file.data() + 4 * i, 4);
    if (!(std::isfinite(factor) && factor > 0)) return i - kNuMatrixCols;
  }
  return std::nullopt;
}

void CheckTiled(const std::filesystem::path& path, std::string_view bytes) {
  // Kept between runs: a fresh 2 MB buffer each time costs more than the reader itself.
  static std::string file;
  file.assign(bytes.substr(0, kNuMatrixFileBytes));
  while (file.size() < kNuMatrixFileBytes) file.append(file, 0, kNuMatrixFileBytes - file.size());
  fuzz::WriteFile(path, file);
  const NuMatrixCheck check = CheckFile(path);
  const std::optional<std::size_t> fault = FirstFault(file);
  if (fault) {
    Check(!check.matrix, "a file with a factor that cannot be one is refused");
    const std::string where =
        "at row " + std::to_string(*fault / kNuMatrixCols) + ", column " + std::to_string(*fault % kNuMatrixCols);
    Check(check.problem.find(where) != std::string::npos, "the refusal names the first bad factor " + where);
    return;
  }
  Check(check.matrix.has_value() && check.problem.empty(), "a file of finite positive factors is taken");
  Check(check.matrix->rows == kNuMatrixRows && check.matrix->cols == kNuMatrixCols &&
            check.matrix->type() == CV_32FC1 && check.matrix->isContinuous(),
        "the matrix is 800 x 600 floats");
  Check(std::memcmp(check.matrix->data, file.data() + 4 * kNuMatrixCols, 4 * check.matrix->total()) == 0,
        "the matrix holds the file's rows 1 to 800 as they stand");
}

}  // namespace
}  // namespace rzcal

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rzcal;
  static const std::filesystem::path path = fuzz::ScratchFolder() / "nu_matrix.bin";
  const std::string_view bytes = fuzz::Bytes(data, size);
  fuzz::WriteFile(path, bytes);
  const NuMatrixCheck as_is = CheckFile(path);
  if (size != kNuMatrixFileBytes) {
    fuzz::Check(!as_is.matrix && as_is.problem.find(std::to_string(size) + " bytes") != std::string::npos,
                "a file of another size is refused with its size");
  }
  if (size > 0) CheckTiled(path, bytes);
  return 0;
}
