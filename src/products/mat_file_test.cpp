#include "products/mat_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bit>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "testing/temp_folder.hpp"
#include "testing/xlrd_reader.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::RunProgram;
using testing::TempFolder;

using Doubles = std::vector<std::vector<double>>;
using Singles = std::vector<std::vector<float>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The file's format version and every variable as scipy reads it: dtype, shape and the IEEE bits of the
// values in row order, so that NaN and -0.0 compare exactly.
constexpr std::string_view kDumpScript = R"(import json, sys
import numpy, scipy.io
out = {"version": list(scipy.io.matlab.matfile_version(sys.argv[1])), "variables": {}}
for name, value in scipy.io.loadmat(sys.argv[1]).items():
    if name.startswith("__"):
        continue
    bits = value.view(numpy.uint64 if value.itemsize == 8 else numpy.uint32)
    out["variables"][name] = {"dtype": str(value.dtype), "shape": list(value.shape),
                              "bits": [int(b) for b in bits.flatten()]}
json.dump(out, sys.stdout)
)";

std::optional<std::string> PythonWithScipy() {
  static const std::optional<std::string> found = testing::PythonWithModule("scipy.io");
  return found;
}

json ReadWithScipy(const std::string& python, const fs::path& file) {
  TempFolder scratch;
  std::ofstream(scratch / "dump.py") << kDumpScript;
  if (RunProgram({python, (scratch / "dump.py").string(), file.string()}, scratch / "out.json") != 0) {
    throw std::runtime_error("scipy cannot read " + file.string());
  }
  return json::parse(std::ifstream(scratch / "out.json"));
}

std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

struct MatCase {
  std::string name;
  std::string file;
  std::string variable;
  std::variant<Doubles, Singles> rows;
};

void PrintTo(const MatCase& c, std::ostream* out) { *out << c.name; }

// What scipy should report for a case's matrix.
json Expected(const MatCase& c) {
  return std::visit(
      [](const auto& rows) {
        using Number = typename std::decay_t<decltype(rows)>::value_type::value_type;
        using Bits = std::conditional_t<sizeof(Number) == 8, std::uint64_t, std::uint32_t>;
        json bits = json::array();
        for (const auto& row : rows) {
          for (Number value : row) bits.push_back(std::bit_cast<Bits>(value));
        }
        return json{{"dtype", sizeof(Number) == 8 ? "float64" : "float32"},
                    {"shape", {rows.size(), rows.empty() ? 0 : rows.front().size()}},
                    {"bits", bits}};
      },
      c.rows);
}

class MatFileRoundTrip : public ::testing::TestWithParam<MatCase> {};

// Distinct values show a transposition; names of 1, 4, 5, 9 and 63 bytes and data of 0, 4, 12 and more
// bytes reach each padding of the file's elements.
TEST_P(MatFileRoundTrip, ScipyReadsBackTheMatrix) {
  const std::optional<std::string> python = PythonWithScipy();
  if (!python) GTEST_SKIP() << "no python3 with scipy";
  const MatCase& c = GetParam();
  TempFolder folder;
  std::visit([&](const auto& rows) { WriteMatFile(folder / c.file, c.variable, rows); }, c.rows);
  const json read = ReadWithScipy(*python, folder / c.file);
  EXPECT_EQ(read["version"], json({1, 0})) << "MATLAB version 5";
  EXPECT_EQ(read["variables"], json({{c.variable, Expected(c)}}));
  EXPECT_THAT(FilesIn(folder.path()), ::testing::ElementsAre(c.file));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatFileRoundTrip,
    ::testing::Values(
        MatCase{"Doubles2x3", "doubles.mat", "DIS_all", Doubles{{1.5, -2.25, 1e-300}, {kNaN, 6.02e23, -0.0}}},
        MatCase{"Singles3x2", "singles.mat", "gray_E_all", Singles{{0.1f, -3.5f}, {1e-40f, 3.4e38f}, {kNaNf, 7.0f}}},
        MatCase{"Double1x1", "scalar.mat", "E", Doubles{{42.0}}},
        MatCase{"Single1x1", "single.mat", "abcd", Singles{{-1.25f}}},
        MatCase{"NoRows", "empty.mat", "DIS_all_0", Doubles{}},
        MatCase{"RowsOfNoValues", "columns.mat", "abcde", Singles{{}, {}, {}}},
        MatCase{"ChineseFileName", "DIS_all_姿态角校正后.mat", "DIS_all", Singles{{1.0f}, {2.0f}, {-3.0f}}},
        MatCase{"LongestName", "long.mat", std::string(62, 'a') + "9", Doubles{{1e10, -1e-10}}}),
    [](const ::testing::TestParamInfo<MatCase>& info) { return info.param.name; });

TEST(WriteMatFile, ReplacesAFileInPlace) {
  TempFolder folder;
  std::ofstream(folder / "E_all.mat") << "an older file";
  WriteMatFile(folder / "E_all.mat", "E_all", Doubles{{1.0, 2.0}});
  std::ifstream in(folder / "E_all.mat", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GE(text.size(), 128u);
  EXPECT_TRUE(text.starts_with("MATLAB 5.0 MAT-file")) << text.substr(0, 116);
  EXPECT_EQ(text.substr(124, 4), std::string("\x00\x01IM", 4)) << "version 5, little-endian";
  EXPECT_THAT(FilesIn(folder.path()), ::testing::ElementsAre("E_all.mat"));
}

TEST(WriteMatFile, RejectsRaggedRowsAndBadNamesBeforeWriting) {
  TempFolder folder;
  EXPECT_THROW(WriteMatFile(folder / "m.mat", "m", Doubles{{1, 2}, {3}}), std::invalid_argument);
  EXPECT_THROW(WriteMatFile(folder / "m.mat", "m", Singles{{}, {1}}), std::invalid_argument);
  for (const std::string& name : {std::string(), std::string("1x"), std::string("_x"), std::string("a b"),
                                  std::string("a-b"), std::string("角度"), std::string(64, 'a')}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(WriteMatFile(folder / "m.mat", name, Doubles{{1}}), std::invalid_argument);
  }
  EXPECT_TRUE(FilesIn(folder.path()).empty());
}

TEST(WriteMatFile, AMissingFolderIsAnOutputErrorNamingTheFile) {
  TempFolder folder;
  const fs::path target = folder / "missing" / "DIS_all.mat";
  try {
    WriteMatFile(target, "DIS_all", Doubles{{1.0}});
    FAIL() << "no error";
  } catch (const OutputError& error) {
    EXPECT_EQ(error.file(), target);
    EXPECT_THAT(error.what(), HasSubstr("DIS_all.mat"));
    EXPECT_THAT(error.what(), HasSubstr("No such file or directory"));
  }
  EXPECT_TRUE(FilesIn(folder.path()).empty());
}

// Caps the size of the files this process writes, as a full disk would cut a write short; going past the
// cap fails the write (EFBIG) instead of raising SIGXFSZ.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
};

// matio reports success for writes that failed; the writer must not.
TEST(WriteMatFile, AWriteCutShortIsAnOutputErrorAndLeavesNoFile) {
  TempFolder folder;
  const Doubles rows(200, std::vector<double>(100, 0.0));
  std::optional<std::string> message;
  {
    // Nothing may print while the cap holds: the test's own output could be a file.
    const FileSizeCap cap(64 * 1024);
    try {
      WriteMatFile(folder / "E_all.mat", "E_all", rows);
    } catch (const OutputError& error) {
      message = error.what();
    }
  }
  ASSERT_TRUE(message) << "no error";
  EXPECT_THAT(*message, HasSubstr("E_all.mat"));
  EXPECT_THAT(*message, HasSubstr("wrote 65536 of "));
  EXPECT_TRUE(FilesIn(folder.path()).empty());
}

}  // namespace
}  // namespace rzcal
