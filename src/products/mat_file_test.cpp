/*
 * Checks the MAT-file writer against an independent reader. Each case's matrix is written, one
 * Python process with scipy dumps all the files as JSON, and the dump is compared with the bits of
 * the source values. The suite's set-up does this once and files the outcome under the case's
 * name, so the parameterised test only looks up its own record. Without Python and scipy that test
 * is skipped. The remaining tests need neither: they cover replacement, rejected input, an absent
 * folder and a write cut short.
 */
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
#include <map>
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

// Each file's format version and every variable as scipy reads it (dtype, shape and the IEEE bits of the
// values in row order, so that NaN and -0.0 compare exactly), or why it cannot. One process reads them
// all: importing scipy is most of its time.
constexpr std::string_view kDumpScript = R"(import json, sys
import numpy, scipy.io
def read(path):
    out = {"version": list(scipy.io.matlab.matfile_version(path)), "variables": {}}
    for name, value in scipy.io.loadmat(path).items():
        if name.startswith("__"):
            continue
        bits = value.view(numpy.uint64 if value.itemsize == 8 else numpy.uint32)
        out["variables"][name] = {"dtype": str(value.dtype), "shape": list(value.shape),
                                  "bits": [int(b) for b in bits.flatten()]}
    return out
files = []
for path in sys.argv[1:]:
    try:
        files.append(read(path))
    except Exception as error:
        files.append({"error": "scipy cannot read it: " + repr(error)})
json.dump(files, sys.stdout)
)";

// The static keeps the result of one lookup for the whole process, an empty result included, so
// the set-up and the tests agree on whether scipy is there.
std::optional<std::string> PythonWithScipy() {
  static const std::optional<std::string> found = testing::PythonWithModule("scipy.io");
  return found;
}

// What scipy reads from each of `files`, in their order.
std::vector<json> ReadWithScipy(const std::string& python, const std::vector<fs::path>& files) {
  TempFolder scratch;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(scratch / "dump.py") << kDumpScript;
  std::vector<std::string> command = {python, (scratch / "dump.py").string()};
  for (const fs::path& file : files) command.push_back(file.string());
  // The script turns a failure on one file into an `error` entry and goes on, so a single bad file
  // leaves the other results intact. A non-zero status concerns the run as a whole.
  if (RunProgram(command, scratch / "out.json") != 0) throw std::runtime_error("scipy cannot read the files");
  return json::parse(std::ifstream(scratch / "out.json")).get<std::vector<json>>();
}

// Directory order is unspecified; that does no harm here because the callers expect one name or
// none.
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
  // The alternative held selects the writer's overload and, in the expected result, the dtype.
  std::variant<Doubles, Singles> rows;
};

// gtest finds this through the argument's namespace and prints the case's name in its messages.
void PrintTo(const MatCase& c, std::ostream* out) { *out << c.name; }

// What scipy should report for a case's matrix.
json Expected(const MatCase& c) {
  return std::visit(
      [](const auto& rows) {
        using Number = typename std::decay_t<decltype(rows)>::value_type::value_type;
        using Bits = std::conditional_t<sizeof(Number) == 8, std::uint64_t, std::uint32_t>;
        // Made an array explicitly: a default json is null, which would not equal the empty list
        // that scipy gives for a matrix without cells.
        json bits = json::array();
        for (const auto& row : rows) {
          for (Number value : row) bits.push_back(std::bit_cast<Bits>(value));
        }
        // An empty `Doubles` gives the shape [0, 0], and three empty rows give [3, 0].
        return json{{"dtype", sizeof(Number) == 8 ? "float64" : "float32"},
                    {"shape", {rows.size(), rows.empty() ? 0 : rows.front().size()}},
                    {"bits", bits}};
      },
      c.rows);
}

// Distinct values show a transposition; names of 1, 4, 5, 9 and 63 bytes and data of 0, 4, 12 and more
// bytes reach each padding of the file's elements.
const std::vector<MatCase> kMatCases = {
    MatCase{"Doubles2x3", "doubles.mat", "DIS_all", Doubles{{1.5, -2.25, 1e-300}, {kNaN, 6.02e23, -0.0}}},
    MatCase{"Singles3x2", "singles.mat", "gray_E_all", Singles{{0.1f, -3.5f}, {1e-40f, 3.4e38f}, {kNaNf, 7.0f}}},
    MatCase{"Double1x1", "scalar.mat", "E", Doubles{{42.0}}},
    MatCase{"Single1x1", "single.mat", "abcd", Singles{{-1.25f}}},
    MatCase{"NoRows", "empty.mat", "DIS_all_0", Doubles{}},
    MatCase{"RowsOfNoValues", "columns.mat", "abcde", Singles{{}, {}, {}}},
    MatCase{"ChineseFileName", "DIS_all_姿态角校正后.mat", "DIS_all", Singles{{1.0f}, {2.0f}, {-3.0f}}},
    MatCase{"LongestName", "long.mat", std::string(62, 'a') + "9", Doubles{{1e10, -1e-10}}}};

// Every case's file is written into a folder of its own, and one scipy process reads them all back.
class MatFileRoundTrip : public ::testing::TestWithParam<MatCase> {
 protected:
  struct Written {
    std::vector<std::string> files_in_folder;  // what the writer left in the case's folder
    std::string error;                         // what writing or reading threw
    json read;                                 // what scipy read
  };

  static void SetUpTestSuite() {
    // Both objects live on the heap from here to TearDownTestSuite. When scipy is absent the
    // folder stays null, which delete accepts.
    written_ = new std::map<std::string, Written>;
    if (!PythonWithScipy()) return;
    folder_ = new TempFolder;
    std::vector<fs::path> files;
    std::vector<std::string> names;
    for (const MatCase& c : kMatCases) {
      // The record is created before the try, so the test's at() finds it even when the writing
      // threw.
      Written& written = (*written_)[c.name];
      try {
        fs::create_directories(*folder_ / c.name);
        std::visit([&](const auto& rows) { WriteMatFile(*folder_ / c.name / c.file, c.variable, rows); }, c.rows);
        written.files_in_folder = FilesIn(*folder_ / c.name);
        // Reached only after a successful write. `files` and `names` grow together, so entry i of
        // scipy's output belongs to names[i] even when failed cases are left out.
        files.push_back(*folder_ / c.name / c.file);
        names.push_back(c.name);
      } catch (const std::exception& error) {
        written.error = error.what();
      }
    }
    try {
      const std::vector<json> read = ReadWithScipy(*PythonWithScipy(), files);
      for (std::size_t i = 0; i < names.size() && i < read.size(); ++i) (*written_)[names[i]].read = read[i];
    } catch (const std::exception& error) {
      // One process reads all the files, so its failure is noted for each case that was written; a
      // case that failed earlier keeps its own message.
      for (const std::string& name : names) (*written_)[name].error = error.what();
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    delete written_;
  }

  static TempFolder* folder_;
  static std::map<std::string, Written>* written_;
};

TempFolder* MatFileRoundTrip::folder_ = nullptr;
std::map<std::string, MatFileRoundTrip::Written>* MatFileRoundTrip::written_ = nullptr;

TEST_P(MatFileRoundTrip, ScipyReadsBackTheMatrix) {
  if (!PythonWithScipy()) GTEST_SKIP() << "no python3 with scipy";
  const MatCase& c = GetParam();
  const Written& written = written_->at(c.name);
  ASSERT_EQ(written.error, "");
  // The streamed text is evaluated only on failure, when `error` is known to exist. Looking up a
  // key that a const json lacks would be undefined.
  ASSERT_FALSE(written.read.contains("error")) << written.read["error"];
  EXPECT_EQ(written.read["version"], json({1, 0})) << "MATLAB version 5";
  // The whole object is compared, so an extra variable in the file fails as well as a wrong one.
  EXPECT_EQ(written.read["variables"], json({{c.variable, Expected(c)}}));
  EXPECT_THAT(written.files_in_folder, ::testing::ElementsAre(c.file));
}

INSTANTIATE_TEST_SUITE_P(Cases, MatFileRoundTrip, ::testing::ValuesIn(kMatCases),
                         [](const ::testing::TestParamInfo<MatCase>& info) { return info.param.name; });

TEST(WriteMatFile, ReplacesAFileInPlace) {
  TempFolder folder;
  std::ofstream(folder / "E_all.mat") << "an older file";
  WriteMatFile(folder / "E_all.mat", "E_all", Doubles{{1.0, 2.0}});
  std::ifstream in(folder / "E_all.mat", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // Fatal when short, because substr throws if its start lies past the end of the text.
  ASSERT_GE(text.size(), 128u);
  EXPECT_TRUE(text.starts_with("MATLAB 5.0 MAT-file")) << text.substr(0, 116);
  // The version sits at byte 124 and the endian mark at 126. The length of 4 is spelled out since
  // the literal begins with a zero byte and would otherwise yield an empty string.
  EXPECT_EQ(text.substr(124, 4), std::string("\x00\x01IM", 4)) << "version 5, little-endian";
  EXPECT_THAT(FilesIn(folder.path()), ::testing::ElementsAre("E_all.mat"));
}

TEST(WriteMatFile, RejectsRaggedRowsAndBadNamesBeforeWriting) {
  TempFolder folder;
  EXPECT_THROW(WriteMatFile(folder / "m.mat", "m", Doubles{{1, 2}, {3}}), std::invalid_argument);
  // Row 0 sets the width, here 0, so the single value in row 1 is already ragged.
  EXPECT_THROW(WriteMatFile(folder / "m.mat", "m", Singles{{}, {1}}), std::invalid_argument);
  // These are an empty name, a digit or underscore in front, a space, a hyphen, letters outside
  // ASCII, and 64 characters, one past the limit.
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
    // The error has to carry the path that was asked for, not that of a temporary file.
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
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so the destructor could not undo a change there.
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // The handler returns after the limit is restored, so the cap never holds together with a
    // signal action that could end the process.
    std::signal(SIGXFSZ, handler_);
  }
  // A copy would restore the same process-wide settings a second time.
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
};

// matio reports success for writes that failed; the writer must not.
TEST(WriteMatFile, AWriteCutShortIsAnOutputErrorAndLeavesNoFile) {
  TempFolder folder;
  // The data take 200 x 100 x 8 = 160000 bytes and the complete file 160192, so a cap of 65536
  // cuts the write inside the data.
  const Doubles rows(200, std::vector<double>(100, 0.0));
  // Declared outside the block so that the message, caught under the cap, is judged after the cap
  // is gone.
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
