// `rzcal run` as an operator meets it when something is wrong with the input or the machine: the real
// executable on a small simulated flight, one fault per case, judged by its lines, its exit status and
// the files it leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "panels/reflectance_table.hpp"
#include "products/geotiff.hpp"
#include "sim/flight.hpp"
#include "testing/child_process.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/fixture_flight.hpp"
#include "testing/temp_folder.hpp"
#include "testing/xlrd_reader.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kRadiance = "辐亮度影像";

// Every entry of a folder tree, hidden ones included, relative to it.
std::vector<std::string> Tree(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

pid_t StartRzcal(const std::vector<std::string>& args, const fs::path& out_file, const fs::path& err_file) {
  std::vector<std::string> argv = {RZCAL_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::StartProcess(std::move(argv), out_file, err_file);
}

struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;
};

Outcome RunRzcal(const std::vector<std::string>& args, const fs::path& scratch) {
  const pid_t pid = StartRzcal(args, scratch / "stdout", scratch / "stderr");
  EXPECT_GT(pid, 0);
  const int status = testing::WaitForExit(pid);
  return {status, testing::FileText(scratch / "stdout"), testing::FileText(scratch / "stderr")};
}

// What the run itself prints on standard error; anything else is a library talking.
void ExpectOnlyOwnWordsOnStandardError(const std::string& err) {
  const std::regex own(R"(Warning: .*|  .*|-- .*|-> .*)");
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, own)) << "library chatter on standard error: " << line;
  }
}

// A small flight with a ground panel group and its session file (`rzcal simulate --groups 3 --seed 5
// --panels ground`), written once per test run into RZCAL_FAULT_FLIGHT by the ctest fixture, or here when
// the test runs on its own; each case works on a copy, with an executable folder of its own so that the
// reflectance table it keeps is the case's alone.
class RunFaultTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    suite_folder_ = new testing::TempFolder;
    FlightOptions options;
    options.groups = 3;
    options.seed = 5;
    options.ground_panels = true;
    testing::CopyFixtureFlight(RZCAL_FAULT_FLIGHT, options, SuiteFlight());
  }
  static void TearDownTestSuite() { delete suite_folder_; }
  static fs::path SuiteFlight() { return suite_folder_->path() / "flight"; }
  void SetUp() override {
    if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
    fs::copy(SuiteFlight(), Flight(), fs::copy_options::recursive);
    fs::create_directories(Bin());
    fs::copy_file(RZCAL_EXECUTABLE, Executable());
    fs::copy_file(testing::ExifToolConfig(), Bin() / "exiftool_config");
  }

  fs::path Flight() const { return folder_ / "flight"; }
  fs::path Raw() const { return Flight() / "raw"; }
  fs::path Session() const { return Flight() / "session.json"; }
  fs::path Out() const { return folder_ / "out"; }
  fs::path Bin() const { return folder_ / "bin"; }
  fs::path Executable() const { return Bin() / "rzcal"; }
  fs::path TableFile() const { return Bin() / "gray_reflectance.log"; }
  std::vector<std::string> RunArgs(bool keep_going) const {
    std::vector<std::string> args = {"run", "--input", Raw().string(), "--output", Out().string()};
    if (keep_going) args.push_back("--keep-going");
    return args;
  }

  // A run still going after `patience` counts as hung: it is killed and the case fails.
  Outcome Run(std::vector<std::string> args, const testing::EnvironmentChanges& environment = {},
              std::chrono::seconds patience = std::chrono::seconds(600)) const {
    args.insert(args.begin(), Executable().string());
    const pid_t pid = testing::StartProcessWith(std::move(args), folder_ / "stdout", folder_ / "stderr", environment);
    EXPECT_GT(pid, 0);
    const std::optional<int> status = testing::WaitForExitWithin(pid, patience);
    EXPECT_TRUE(status) << "hung: still running after " << patience.count() << " s";
    return {status.value_or(-1), testing::FileText(folder_ / "stdout"), testing::FileText(folder_ / "stderr")};
  }

  static testing::TempFolder* suite_folder_;
  testing::TempFolder folder_;
};

testing::TempFolder* RunFaultTest::suite_folder_ = nullptr;

using Json = nlohmann::ordered_json;

void EditJson(const fs::path& file, const std::function<void(Json&)>& edit) {
  Json json = Json::parse(testing::FileText(file));
  edit(json);
  std::ofstream(file, std::ios::trunc) << json.dump(2);
}

void Truncate(const fs::path& file) { fs::resize_file(file, 300000); }

// Group 2 loses its VNIR01 image and a stray one of capture 0004 keeps the count a multiple of 5: the
// listing then hands group 2 the 750 nm image of capture 0003, and group 3 one of capture 0004.
void Misfile(const fs::path& raw) {
  fs::remove(raw / "RZ300_0002_VNIR01.tif");
  fs::copy_file(raw / "RZ300_0003_VNIR01.tif", raw / "RZ300_0004_VNIR01.tif");
}

void WriteRandomNuMatrix(const fs::path& raw) {
  std::ofstream file(raw / "RZ300_NU.bin", std::ios::binary | std::ios::trunc);
  std::uint32_t state = 12345;
  for (int i = 0; i < 480600; ++i) {
    state = state * 1664525u + 1013904223u;
    file.write(reinterpret_cast<const char*>(&state), 4);
  }
}

void WriteNaNIntoNuMatrix(const fs::path& raw) {
  std::fstream file(raw / "RZ300_NU.bin", std::ios::binary | std::ios::in | std::ios::out);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  file.seekp((600 * 5 + 10) * 4);  // row 4, column 10 of the matrix, after the unused first row
  file.write(reinterpret_cast<const char*>(&nan), 4);
}

// Every "YYYY:MM:DD hh:mm:ss" of the file replaced by `text`, byte for byte: ExifTool refuses to write a
// time that no calendar has, which a damaged camera clock writes all the same.
void PatchTimes(const fs::path& image, const std::string& text) {
  std::string bytes = testing::FileText(image);
  const std::regex time(R"(\d{4}:\d{2}:\d{2} \d{2}:\d{2}:\d{2})");
  std::string patched = std::regex_replace(bytes, time, text);
  ASSERT_NE(patched, bytes) << image;
  std::ofstream(image, std::ios::binary | std::ios::trunc) << patched;
}

// The XMP packet of an image cut after its first 300 bytes, the rest of it blanked where it stands.
void CutXmpShort(const fs::path& image) {
  std::string bytes = testing::FileText(image);
  const std::size_t begin = bytes.find("<?xpacket begin");
  const std::size_t end = bytes.find("<?xpacket end", begin);
  ASSERT_NE(end, std::string::npos) << image;
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(begin + 300),
            bytes.begin() + static_cast<std::ptrdiff_t>(end + 20), ' ');
  std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
}

// The first number after `tag` in the image's XMP packet replaced by `value`, in place: padded with
// leading zeros to the stored number's length, so that the packet keeps its size.
void SetXmpNumber(const fs::path& image, const std::string& tag, std::string value) {
  std::string bytes = testing::FileText(image);
  const std::size_t at = bytes.find(tag);
  ASSERT_NE(at, std::string::npos) << image << " " << tag;
  const std::size_t begin = at + tag.size();
  const std::size_t end = bytes.find_first_of(",<", begin);
  ASSERT_LE(value.size(), end - begin) << image << " " << tag;
  value.insert(value.starts_with('-') ? 1 : 0, end - begin - value.size(), '0');
  bytes.replace(begin, end - begin, value);
  std::ofstream(image, std::ios::binary | std::ios::trunc) << bytes;
}

// ExifTool on one image, for faults it writes as a camera could.
void ExifToolOn(const fs::path& image, const std::string& argument) {
  ASSERT_EQ(
      testing::RunProgram({testing::FindExifTool()->string(), "-q", "-overwrite_original", argument, image.string()},
                          "/dev/null"),
      0)
      << argument;
}

// The <Camera:Serial> line of an image's XMP packet made 100 000 characters longer, the packet otherwise
// byte for byte as it was: a line like it once overflowed the stack of the line reader's matcher.
void LengthenSerialLine(const fs::path& image) {
  const fs::path packet = image.parent_path().parent_path() / "long_line.xmp";
  ASSERT_EQ(testing::RunProgram({testing::FindExifTool()->string(), "-b", "-XMP", image.string()}, packet), 0);
  std::string text = testing::FileText(packet);
  const std::size_t serial = text.find("<Camera:Serial>");
  ASSERT_NE(serial, std::string::npos) << image;
  text.insert(serial + std::string_view("<Camera:Serial>").size(), std::string(100000, 'x'));
  std::ofstream(packet, std::ios::binary | std::ios::trunc) << text;
  ExifToolOn(image, "-XMP<=" + packet.string());
}

// An ExifTool in batch mode, beside the executable where the run looks first, that answers its first
// `answers` commands (the start is one) with success and `output`, doing nothing, and then never again.
// The product model as output passes the run's read-back of each product.
void WriteFakeExifTool(const fs::path& bin, int answers, const std::string& output = "RZ300-MULTI") {
  const fs::path program = bin / "exiftool";
  std::ofstream(program) << "#!/bin/sh\nanswers=" << answers
                         << "\nwhile IFS= read -r line; do\n  case \"$line\" in\n    -execute*)\n"
                            "      [ \"$answers\" -gt 0 ] || exec sleep 600\n      answers=$((answers - 1))\n"
                            "      n=${line#-execute}\n      printf '"
                         << output
                         << "\\n{status 0}\\n{ready%s}\\n' \"$n\"\n"
                            "      printf '{ready%s}\\n' \"$n\" >&2 ;;\n  esac\ndone\n";
  fs::permissions(program, fs::perms::owner_all);
}

// A folder of radiance products of 3 bands, as an earlier 3-band run leaves them.
void WriteThreeBandProducts(const fs::path& folder, const fs::path& nu_matrix) {
  fs::create_directories(folder);
  fs::copy_file(nu_matrix, folder / nu_matrix.filename());
  std::vector<NamedPlane> bands;
  for (const char* name : {"750nm", "761nm", "778nm"}) bands.push_back({cv::Mat(8, 6, CV_16U, cv::Scalar(1000)), name});
  WriteGeoTiff(folder / "RZ300_0001_Multi.tif", bands, SampleType::kUInt16);
}

// A read-only file system of its own at `folder`, holding what `fill` put there first; unmounted when the
// object goes. Root writes everywhere else.
class ReadOnlyFolder {
 public:
  ReadOnlyFolder(const fs::path& folder, const std::function<void(const fs::path&)>& fill = {}) : folder_(folder) {
    fs::create_directories(folder);
    // Room for a copy of the executable, which a sanitizer build makes over a hundred megabytes; a tmpfs
    // takes memory only for what is written.
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=512m") != 0) return;
    mounted_ = true;
    if (fill) fill(folder);
    read_only_ = ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyFolder() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool read_only() const { return read_only_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  bool read_only_ = false;
};

// One fault as an operator or a damaged card brings it: what breaks, how `rzcal run` is called, and what
// it must say and leave.
struct FaultCase {
  const char* name = "";
  std::function<void(RunFaultTest&)> break_input = {};
  std::vector<std::string> options = {};  // after "run --session S --output O"
  testing::EnvironmentChanges environment = {};
  int exit_status = 0;
  std::vector<std::string> stdout_has = {};
  std::vector<std::string> stderr_has = {};
  std::vector<std::string> must_exist = {};      // under the output folder
  std::vector<std::string> must_not_exist = {};  // under the output folder; "" is the output folder itself
  bool writes_nothing = false;                   // no file under the output folder but the run log
  std::string error_log_has = {};                // in the radiance folder's error.log, when not empty
  int position_lines = -1;                       // lines of gps.txt, when not -1
  int seconds_at_most = 600;                     // longer, and the run counts as hung
  // Anything else the case must leave, judged after the run.
  std::function<void(const RunFaultTest&, const Outcome&)> check = {};
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

const std::string kRadianceDir = std::string(kRadiance) + "/";
const std::string kReflectanceDir = "反射率影像/";
const std::string kSifDir = "SIF影像/";
constexpr const char* kMalformedTable = "0.51,0.52,0.5x,0.54,0.55,0.56,0.57,0.58\n0.2,0.2,0.2,0.2,0.2,0.2,0.2,0.2\n";

// The cases in three families, each its own ctest entry so that they run side by side.
struct FaultFamilies {
  std::vector<FaultCase> raw_folder;
  std::vector<FaultCase> panels;
  std::vector<FaultCase> stages;
};

FaultFamilies FaultCases() {
  const auto raw = [](std::function<void(const fs::path&)> change) {
    return [change](RunFaultTest& test) { change(test.Raw()); };
  };
  const auto session = [](std::function<void(Json&)> change) {
    return [change](RunFaultTest& test) { EditJson(test.Session(), change); };
  };
  const auto truncate_778 = raw([](const fs::path& raw) { Truncate(raw / "RZ300_0002_778nm.tif"); });
  const auto without_f_all = [](Json& s) { s.erase("f_all"); };
  const auto table_file = [](std::string text, std::function<void(Json&)> change = {}) {
    return [text, change](RunFaultTest& test) {
      std::ofstream(test.TableFile(), std::ios::binary) << text;
      if (change) EditJson(test.Session(), change);
    };
  };
  // Another flight (its captures named as every flight's are) run into the case's output folder first.
  const auto another_flight_first = [](RunFaultTest& test) {
    fs::copy(test.Raw(), test.Flight() / "other", fs::copy_options::recursive);
    const Outcome first = test.Run({"run", "--input", (test.Flight() / "other").string(), "--output",
                                    test.Out().string(), "--bands", "3", "--registration", "fast"});
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    fs::copy_file(test.Out() / kRadiance / "RZ300_0001_Multi.tif", test.folder_ / "first.tif");
  };
  // A case whose fault lies in a narrowband camera's image and that needs no panels makes the 3-band
  // product: the same reading and checks on the narrowband cameras alone, at about half the cost of the
  // 8-band product. (The session's panels are marked in five cameras, for the 8-band product.)
  FaultFamilies families;
  families.raw_folder = {
      {.name = "MisfiledGroupStopsBeforeAnyProduct",
       .break_input = raw(Misfile),
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: ", "捕获组相机影像缺失或错位", "RZ300_0002: no image of camera VNIR01",
                      "images of another capture: RZ300_0003_750nm.tif"},
       .must_not_exist = {kRadiance, "gps.txt"}},
      {.name = "MisfiledGroupsAreSkippedWhenKeepingGoing",
       .break_input = raw(Misfile),
       .options = {"--keep-going"},
       .exit_status = 1,
       .stdout_has = {"-> RZ300_0002_Multi.tif 未生成，已跳过: ", "-> RZ300_0003_Multi.tif 未生成，已跳过: ",
                      "1 product written, 2 of 3 capture groups skipped"},
       .must_exist = {kRadianceDir + "RZ300_0001_Multi.tif", "gps.txt"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif", kRadianceDir + "RZ300_0003_Multi.tif"},
       .error_log_has = "RZ300_0002_未处理: 捕获组相机影像缺失或错位: RZ300_0002: no image of camera VNIR01",
       .position_lines = 1},
      {.name = "FolderWithoutRawImagesIsRefusedNamingIt",
       .break_input = raw([](const fs::path& raw) { fs::remove_all(raw), fs::create_directory(raw); }),
       .exit_status = 1,
       .stderr_has = {"Warning: No raw images found in ", "flight/raw\n", "raw images are named RZ300_0001_750nm.tif"},
       .must_not_exist = {""}},
      {.name = "FlightFolderGivenForItsRawFolderPointsToIt",
       .options = {"--input", "@flight/"},
       .exit_status = 1,
       .stderr_has = {"Warning: No raw images found in ", "its sub-folder raw holds raw images: choose that folder"},
       .must_not_exist = {""}},
      {.name = "MissingCameraIsRefusedNamingIt",
       .break_input = raw([](const fs::path& raw) { fs::remove(raw / "RZ300_0002_VNIR01.tif"); }),
       .exit_status = 1,
       .stderr_has = {"Warning: 原始DN值影像不完整（影像数量需是5的倍数）！", "14 raw images",
                      "RZ300_0002: no image of camera VNIR01"},
       .must_not_exist = {""}},
      {.name = "TruncatedImageStopsTheRun",
       .break_input = truncate_778,
       .options = {"--bands", "3"},
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: ", "RZ300_0002_778nm.tif: the image does not decode"},
       .must_exist = {kRadianceDir + "RZ300_0001_Multi.tif"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif", kRadianceDir + "RZ300_0003_Multi.tif", "gps.txt"}},
      {.name = "TruncatedImageIsSkippedWhenKeepingGoing",
       .break_input = truncate_778,
       .options = {"--bands", "3", "--keep-going"},
       .exit_status = 1,
       .stdout_has = {"-> RZ300_0002_Multi.tif 未生成，已跳过: ", "RZ300_0002_778nm.tif: the image does not decode",
                      "2 products written, 1 of 3 capture groups skipped"},
       .must_exist = {kRadianceDir + "RZ300_0001_Multi.tif", kRadianceDir + "RZ300_0003_Multi.tif", "gps.txt"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif"},
       .error_log_has = "RZ300_0002_未处理: ",
       .position_lines = 2},
      {.name = "ImageThatIsNoTiffStopsTheRunNamingIt",
       .break_input = raw([](const fs::path& raw) { std::ofstream(raw / "RZ300_0002_761nm.tif") << "not an image"; }),
       .options = {"--bands", "3"},
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: ", "RZ300_0002_761nm.tif: "},
       .must_exist = {kRadianceDir + "RZ300_0001_Multi.tif"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif", "gps.txt"}},
      {.name = "MissingXmpSkipsTheGroupNamingTheTag",
       .break_input = raw([](const fs::path& raw) { ExifToolOn(raw / "RZ300_0002_750nm.tif", "-XMP:all="); }),
       .options = {"--bands", "3", "--keep-going"},
       .exit_status = 1,
       .stdout_has = {"-> RZ300_0002_Multi.tif 未生成，已跳过: ", "RZ300_0002_750nm.tif: XMLPacket: tag missing"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif"},
       .position_lines = 2},
      {.name = "XmpCutShortSkipsTheGroupNamingTheFile",
       .break_input = raw([](const fs::path& raw) { CutXmpShort(raw / "RZ300_0002_750nm.tif"); }),
       .options = {"--bands", "3", "--keep-going"},
       .exit_status = 1,
       .stdout_has = {"-> RZ300_0002_Multi.tif 未生成，已跳过: ", "RZ300_0002_750nm.tif: "},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif"},
       .position_lines = 2},
      {.name = "OverlongXmpLineSkipsTheGroupNamingTheLine",
       .break_input = raw([](const fs::path& raw) { LengthenSerialLine(raw / "RZ300_0002_761nm.tif"); }),
       .options = {"--bands", "3", "--keep-going"},
       .exit_status = 1,
       .stdout_has = {"-> RZ300_0002_Multi.tif 未生成，已跳过: ", "RZ300_0002_761nm.tif: XMP line 28: line of 1000",
                      "characters, at most 4096 expected"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif"},
       .position_lines = 2},
      {.name = "ZeroExposureStopsTheRunNamingFileAndTag",
       .break_input = raw([](const fs::path& raw) {
         SetXmpNumber(raw / "RZ300_0002_778nm.tif", "<Camera:IrradianceExposureTime>", "0");
       }),
       .options = {"--bands", "3"},
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: ",
                      "RZ300_0002_778nm.tif: <Camera:IrradianceExposureTime>: 0 s is no exposure a "
                      "camera makes (above 0, at most 10 s)"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif", "gps.txt"}},
      {.name = "NegativeGainOrExposureSkipsTheGroupWhenKeepingGoing",
       .break_input = raw([](const fs::path& raw) {
         SetXmpNumber(raw / "RZ300_0002_VNIR02.tif", "<Camera:IrradianceGain>", "-1");
         SetXmpNumber(raw / "RZ300_0003_750nm.tif", "<Camera:IrradianceExposureTime>", "-0.001");
       }),
       .options = {"--keep-going"},
       .exit_status = 1,
       .stdout_has = {"RZ300_0002_VNIR02.tif: <Camera:IrradianceGain>: -1 is no gain a camera has",
                      "RZ300_0003_750nm.tif: <Camera:IrradianceExposureTime>: -0.001 s is no exposure"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif", kRadianceDir + "RZ300_0003_Multi.tif"},
       .position_lines = 1},
      {.name = "RadiometricCoefficientOfZeroIsRefusedNamingTheTag",
       .break_input = raw([](const fs::path& raw) {
         SetXmpNumber(raw / "RZ300_0001_750nm.tif", "<Orvanel:RadiometricCalibration_NM>", "0");
       }),
       .options = {"--bands", "3"},
       .exit_status = 1,
       .stdout_has = {"RZ300_0001_750nm.tif: <Orvanel:RadiometricCalibration_NM>: the coefficient a0 = 0 must be "
                      "above 0"},
       .must_not_exist = {kRadianceDir + "RZ300_0001_Multi.tif"}},
      {.name = "PositionAtZeroAndTimeGoingBackwardsAreTakenWithAWarning",
       .break_input = raw([](const fs::path& raw) {
         ExifToolOn(raw / "RZ300_0002_761nm.tif", "-GPSLatitude=0");
         ExifToolOn(raw / "RZ300_0002_761nm.tif", "-GPSLongitude=0");
         PatchTimes(raw / "RZ300_0003_761nm.tif", "2020:01:01 08:00:00");
       }),
       .options = {"--bands", "3"},
       .stdout_has = {"-> RZ300_0002: its position is latitude 0, longitude 0, most likely a GPS without a fix",
                      "-> RZ300_0003: taken at 2020:01:01 08:00:00, not after the capture before it (RZ300_0002, "},
       .must_exist = {kRadianceDir + "RZ300_0003_Multi.tif"}},
      {.name = "MissingPositionStopsTheIrradianceStageBeforeAnyProduct",
       .break_input = raw([](const fs::path& raw) { ExifToolOn(raw / "RZ300_0002_750nm.tif", "-GPS:all="); }),
       .options = {"--sif"},
       .exit_status = 1,
       .stdout_has = {"RZ300_0002_750nm.tif: GPSLongitude: tag missing", "-> DIS辐照度数据异常停止处理！"},
       .must_not_exist = {kRadiance, "DIS太阳入射辐照度.xls"}},
      {.name = "MissingTimeStopsTheIrradianceStageBeforeAnyProduct",
       .break_input = raw([](const fs::path& raw) { ExifToolOn(raw / "RZ300_0002_750nm.tif", "-ModifyDate="); }),
       .options = {"--sif"},
       .exit_status = 1,
       .stdout_has = {"RZ300_0002_750nm.tif: DateTime: tag missing", "-> DIS辐照度数据异常停止处理！"},
       .must_not_exist = {kRadiance, "DIS太阳入射辐照度.xls"}},
      {.name = "TimeThatIsNoCalendarTimeIsRefusedLikeAMissingOne",
       .break_input = raw([](const fs::path& raw) { PatchTimes(raw / "RZ300_0002_750nm.tif", "2026:13:45 99:99:99"); }),
       .options = {"--sif"},
       .exit_status = 1,
       .stdout_has = {"RZ300_0002_750nm.tif: DateTime: \"2026:13:45 99:99:99\" is not a calendar date and time",
                      "-> DIS辐照度数据异常停止处理！"},
       .must_not_exist = {kRadiance, "DIS太阳入射辐照度.xls"}},
      {.name = "NuMatrixOfTheWrongSizeIsRefused",
       .break_input = raw([](const fs::path& raw) { fs::resize_file(raw / "RZ300_NU.bin", 1000); }),
       .exit_status = 1,
       .stderr_has = {"Warning: 校正矩阵bin文件错误！", "RZ300_NU.bin: 1000 bytes, 1922400 expected"},
       .must_not_exist = {""}},
      {.name = "NuMatrixWithANaNIsRefusedNamingWhere",
       .break_input = raw(WriteNaNIntoNuMatrix),
       .exit_status = 1,
       .stderr_has = {"Warning: 校正矩阵bin文件错误！", "RZ300_NU.bin: factor NaN at row 4, column 10"},
       .must_not_exist = {""}},
      {.name = "FifoNamedLikeAnImageIsRefusedBeforeItIsOpened",
       .break_input = raw([](const fs::path& raw) {
         fs::remove(raw / "RZ300_0002_761nm.tif");
         ASSERT_EQ(::mkfifo((raw / "RZ300_0002_761nm.tif").c_str(), 0644), 0);
       }),
       .exit_status = 1,
       .stderr_has = {"Warning: Raw images must be regular files", "RZ300_0002_761nm.tif: not a regular file (a FIFO)"},
       .must_not_exist = {""},
       .seconds_at_most = 60},
      {.name = "FolderOrLinkLoopNamedLikeAnImageIsNamedSo",
       .break_input = raw([](const fs::path& raw) {
         fs::remove(raw / "RZ300_0002_VNIR01.tif");
         fs::create_directory(raw / "RZ300_0002_VNIR01.tif");
         fs::remove(raw / "RZ300_0003_750nm.tif");
         fs::create_symlink("RZ300_0003_750nm.tif", raw / "RZ300_0003_750nm.tif");
       }),
       .exit_status = 1,
       .stderr_has = {"RZ300_0002_VNIR01.tif: is a folder, not an image file",
                      "RZ300_0003_750nm.tif: a symbolic link loop, not an image file"},
       .must_not_exist = {""}},
      {.name = "RandomNuMatrixIsRefused",
       .break_input = raw(WriteRandomNuMatrix),
       .exit_status = 1,
       .stderr_has = {"Warning: 校正矩阵bin文件错误！", "RZ300_NU.bin: factor ",
                      "every factor must be finite and above 0"},
       .must_not_exist = {""}},
  };
  families.panels = {
      {.name = "PanelOutsideItsImageGivesNoRadiance",
       .break_input =
           session([](Json& s) { s["ground_homographies"][0][3] = Json::parse("[[1,0,290],[0,1,0],[0,0,1]]"); }),
       .options = {"--reflectance"},
       .exit_status = 1,
       .stderr_has = {"Warning: 灰板辐亮度无法计算！", "ground panel set, level 1, 450nm: the panel radiance is 0"},
       .writes_nothing = true},
      {.name = "PanelGroupsOfTheOtherBandLayoutAreNamedWithTheMend",
       .options = {"--reflectance", "--bands", "3"},
       .exit_status = 1,
       .stdout_has = {"(make the 8-band product (八波段产品, --bands 8), or choose only the 750nm"},
       .stderr_has = {"Warning: 请保证灰板影像与波段数量保持一致！",
                      "ground panel set: its images include the Bayer cameras' (RZ300_9001_VNIR01.tif)"},
       .writes_nothing = true},
      {.name = "PanelsOfEqualReflectanceGiveNoPathRadiance",
       .break_input = session([](Json& s) { s["f_all"][1] = s["f_all"][0]; }),
       .options = {"--reflectance"},
       .exit_status = 1,
       .stderr_has = {"Warning: 灰板辐亮度无法计算！", "450nm: the panels have the same reflectance"},
       .writes_nothing = true},
      {.name = "RectanglesDraggedUpwardsAreTakenInOrder",
       .break_input = session([](Json& s) {
         for (Json& level : s["ground_gray_area"][0]) {
           for (Json& r : level) r = Json::array({r[2], r[3], r[0], r[1]});
         }
       }),
       .options = {"--reflectance"},
       .must_exist = {kReflectanceDir + "RZ300_0003_Multi.tif"}},
      {.name = "RectangleOutsideTheImageIsRefusedNamingIt",
       .break_input = session([](Json& s) {
         for (Json& r : s["ground_gray_area"][0][0]) r[1] = 950, r[3] = 900;
       }),
       .options = {"--reflectance"},
       .exit_status = 1,
       .stderr_has = {"Warning: 灰板辐亮度无法计算！", "ground panel group 1, level 1, 750nm (RZ300_9001_750nm.tif)",
                      "covers no pixel of the 600 x 800 grid"},
       .writes_nothing = true},
      {.name = "ZeroReflectanceInTheSessionIsRefusedBeforeAnythingIsWritten",
       .break_input = session([](Json& s) { s["f_all"][0][3] = 0; }),
       .options = {"--reflectance"},
       .exit_status = 1,
       .stderr_has = {"Warning: Impossible panel reflectance",
                      "session.json (f_all): panel 1, 720nm: the reflectance 0 is"},
       .writes_nothing = true,
       .check = [](const RunFaultTest& test, const Outcome&) { EXPECT_FALSE(fs::exists(test.TableFile())); }},
      {.name = "ReflectanceAboveOneInTheTableFileIsRefusedNamingIt",
       .break_input = table_file("0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\n0.2,0.2,0.2,0.2,0.2,0.2,1.5,0.2\n", without_f_all),
       .options = {"--sif"},
       .exit_status = 1,
       .stderr_has = {"Warning: Impossible panel reflectance",
                      "gray_reflectance.log: panel 2, 778nm: the reflectance 1.5"},
       .writes_nothing = true},
      {.name = "MalformedTableIsLeftAsItIsWhenTheRunMakesNothing",
       .break_input = table_file(kMalformedTable, without_f_all),
       .options = {"--reflectance"},
       .exit_status = 1,
       .stderr_has = {"gray_reflectance.log, line 1: \"0.5x\" is not a number", "the file is left as it is",
                      "Warning: Impossible panel reflectance"},
       .writes_nothing = true,
       .check =
           [](const RunFaultTest& test, const Outcome&) {
             EXPECT_EQ(testing::FileText(test.TableFile()), kMalformedTable);
             EXPECT_FALSE(fs::exists(test.Bin() / "gray_reflectance.log.malformed"));
           }},
      {.name = "MalformedTableIsSetAsideBeforeTheSessionsValuesAreKept",
       .break_input = table_file(kMalformedTable),
       .options = {"--reflectance"},
       .stdout_has = {"gray_reflectance.log was not readable as a reflectance table; kept as"},
       .must_exist = {kReflectanceDir + "RZ300_0001_Multi.tif"},
       .check =
           [](const RunFaultTest& test, const Outcome&) {
             EXPECT_EQ(testing::FileText(test.Bin() / "gray_reflectance.log.malformed"), kMalformedTable);
             EXPECT_TRUE(LoadReflectanceTable(test.TableFile()).read) << "the session's values, kept";
           }},
      {.name = "ControlCharactersOfATableFileAreShownEscaped",
       .break_input = table_file("0.5,\x1b[2J,0.5\n", without_f_all),
       .options = {"--reflectance"},
       .exit_status = 1,
       .stderr_has = {"\"\\x1b[2J\" is not a number"},
       .check =
           [](const RunFaultTest&, const Outcome& outcome) {
             EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
           }},
      {.name = "SingularHomographyIsRefusedNamingKeyGroupAndSlot",
       .break_input =
           session([](Json& s) { s["ground_homographies"][0][3] = Json::parse("[[0,0,0],[0,0,0],[0,0,0]]"); }),
       .options = {"--reflectance"},
       .exit_status = 1,
       .stderr_has = {"Warning: Unusable panel homography",
                      "ground_homographies[0][3] (ground panel group 1, VNIR01, RZ300_9001_VNIR01.tif): the matrix "
                      "is singular"},
       .writes_nothing = true},
      {.name = "HomographyOffTheGridIsRefused",
       .break_input =
           session([](Json& s) { s["ground_homographies"][0][0] = Json::parse("[[1,0,5000],[0,1,0],[0,0,1]]"); }),
       .options = {"--sif"},
       .exit_status = 1,
       .stderr_has = {"ground_homographies[0][0] (ground panel group 1, 750nm", "onto 0 % of the 600 x 800 grid"},
       .writes_nothing = true},
      {.name = "PanelImageThatIsAFolderIsNamedSo",
       .break_input = session([](Json& s) { s["ground_panel_images"][3] = "raw"; }),
       .options = {"--reflectance"},
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: ", "raw: is a folder, not an image file"},
       .writes_nothing = true},
  };
  families.stages = {
      {.name = "KeepingGoingWithSifGivesTheOtherGroupsTheirImages",
       .break_input = truncate_778,
       .options = {"--keep-going", "--sif"},
       .exit_status = 1,
       .stdout_has = {"-> RZ300_0002_Multi.tif 未生成，已跳过: "},
       .must_exist = {kSifDir + "RZ300_0001_SIF.tif", kSifDir + "RZ300_0003_SIF.tif", "DIS太阳入射辐照度.xls"},
       .must_not_exist = {kSifDir + "RZ300_0002_SIF.tif"}},
      {.name = "SunSensorReadingOfZeroLeavesTheCaptureWithoutSifAndSaysSo",
       .break_input =
           raw([](const fs::path& raw) { SetXmpNumber(raw / "RZ300_0002_761nm.tif", "<DLS:RawMeasurement>", "0"); }),
       .options = {"--sif"},
       .exit_status = 1,
       .stdout_has = {"-> RZ300_0002: no sun-sensor data, so no SIF image: RZ300_0002_761nm.tif: "
                      "<DLS:RawMeasurement>: 0 is no reading the sun sensor gives",
                      "-> Finished, but 1 SIF image(s) asked for could not be made",
                      "-> Without a SIF image (1): RZ300_0002_SIF.tif: "},
       .must_exist = {kSifDir + "RZ300_0001_SIF.tif", kSifDir + "RZ300_0003_SIF.tif", "DIS太阳入射辐照度.xls",
                      kRadianceDir + "RZ300_0002_Multi.tif"},
       .must_not_exist = {kSifDir + "RZ300_0002_SIF.tif"},
       .check =
           [](const RunFaultTest& test, const Outcome&) {
             const std::optional<Json> workbook = testing::ReadWorkbookWithXlrd(test.Out() / "DIS太阳入射辐照度.xls");
             if (!workbook) return;  // no xlrd here
             const Json& rows = (*workbook)["地物"];
             ASSERT_EQ(rows.size(), 4u);
             EXPECT_EQ(rows[2], Json::parse(R"(["RZ300_0002", null, null, null, null, null, null, null, null])"));
             for (const int row : {1, 3}) {
               for (std::size_t c = 1; c < rows[row].size(); ++c) EXPECT_TRUE(rows[row][c].is_number()) << row;
             }
           }},
      {.name = "SunSensorReadingThatCannotBeOnAPanelImageStopsTheIrradianceStage",
       .break_input =
           [](RunFaultTest& test) {
             SetXmpNumber(test.Flight() / "panels/ground/RZ300_9001_761nm.tif", "<DLS:RawMeasurement>", "1e300");
           },
       .options = {"--sif"},
       .exit_status = 1,
       .stdout_has = {"-> Panel image refused: RZ300_9001_761nm.tif: <DLS:RawMeasurement>: ",
                      "is no reading the sun sensor gives", "-> DIS辐照度数据异常停止处理！"},
       .must_not_exist = {kRadiance, "DIS太阳入射辐照度.xls"}},
      {.name = "XmpRewrittenByExifToolIsReadByEveryStage",
       .break_input = raw([](const fs::path& raw) {
         for (const char* image : {"RZ300_0002_761nm.tif", "RZ300_0002_750nm.tif", "RZ300_0002_VNIR02.tif"}) {
           ExifToolOn(raw / image, "-XMP-xmp:ModifyDate=2026:06:01 10:00:00");  // sorts and lays out the packet anew
         }
       }),
       .options = {"--sif"},
       .must_exist = {kRadianceDir + "RZ300_0002_Multi.tif", kSifDir + "RZ300_0002_SIF.tif"}},
      {.name = "ProductsOfOtherCapturesAreNamedAndLeftAlone",
       .break_input =
           [](RunFaultTest& test) {
             fs::create_directories(test.Out() / kRadiance);
             std::ofstream(test.Out() / kRadiance / "RZ300_0099_Multi.tif") << "an earlier flight's";
           },
       .options = {"--sif"},
       .stdout_has = {"辐亮度影像: 1 file of another capture is already here; this run leaves it as it is"},
       .must_exist = {kSifDir + "RZ300_0003_SIF.tif"},
       .must_not_exist = {kSifDir + "RZ300_0099_SIF.tif"},
       .check =
           [](const RunFaultTest& test, const Outcome&) {
             EXPECT_EQ(testing::FileText(test.Out() / kRadiance / "RZ300_0099_Multi.tif"), "an earlier flight's");
           }},
      {.name = "AnotherFlightIntoTheOutputFolderIsRefusedNamingBothInputs",
       .break_input = another_flight_first,
       .options = {"--bands", "3"},
       .exit_status = 1,
       .stdout_has = {"give --replace to write this flight's products over them"},
       .stderr_has = {"Warning: The output folder holds the products of another flight",
                      "flight/other; this run's input is ", "flight/raw"},
       .check =
           [](const RunFaultTest& test, const Outcome&) {
             EXPECT_EQ(testing::FileText(test.Out() / kRadiance / "RZ300_0001_Multi.tif"),
                       testing::FileText(test.folder_ / "first.tif"))
                 << "the first flight's product replaced";
           }},
      {.name = "AnotherFlightReplacesTheProductsWhenAskedTo",
       .break_input = another_flight_first,
       .options = {"--bands", "3", "--replace"},
       .stdout_has = {"-> 数据处理已完成..."},
       .check =
           [](const RunFaultTest& test, const Outcome&) {
             EXPECT_THAT(testing::FileText(test.Out() / ".rzcal-output.json"), HasSubstr("flight/raw\""));
           }},
      {.name = "RadianceProductsOfAnotherBandCountAreRefused",
       .break_input =
           [](RunFaultTest& test) { WriteThreeBandProducts(test.Flight() / "products", test.Raw() / "RZ300_NU.bin"); },
       .options = {"--input", "@flight/products", "--bands", "8", "--reflectance"},
       .exit_status = 1,
       .stderr_has = {"Warning: 辐亮度影像波段数量不匹配RZ300！", "hold 3 bands, --bands asks for 8"},
       .must_not_exist = {""}},
      {.name = "ExifToolThatNeverAnswersStopsTheRunNamingIt",
       .break_input = [](RunFaultTest& test) { WriteFakeExifTool(test.Bin(), 0); },
       .options = {"--bands", "3", "--exiftool-timeout", "1"},
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: ExifTool at ", "did not answer: no answer within 1 s"},
       .must_not_exist = {kRadianceDir + "RZ300_0001_Multi.tif"},
       .seconds_at_most = 60},
      {.name = "ExifToolThatStopsAnsweringStopsTheRunNamingTheProduct",
       .break_input = [](RunFaultTest& test) { WriteFakeExifTool(test.Bin(), 1); },
       .options = {"--bands", "3", "--exiftool-timeout", "1", "--keep-going"},
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: ",
                      "RZ300_0001_Multi.tif: ExifTool gave no answer within 1 s while tagging this "
                      "product and was stopped"},
       .must_not_exist = {kRadianceDir + "RZ300_0001_Multi.tif", "gps.txt"},
       .seconds_at_most = 60},
      {.name = "ExifToolThatWritesNothingIsFoundOutByTheReadBack",
       .break_input = [](RunFaultTest& test) { WriteFakeExifTool(test.Bin(), 1000, ""); },
       .options = {"--bands", "3", "--keep-going"},
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: RZ300_0001_Multi.tif: ExifTool reported the tags written, but the product reads "
                      "back Model \"\" instead of RZ300-MULTI"},
       .must_not_exist = {kRadianceDir + "RZ300_0001_Multi.tif", "gps.txt"}},
      {.name = "ExifToolFoundNowhereIsRefusedBeforeAnythingIsWritten",
       .environment = {"PATH=/nonexistent"},
       .exit_status = 1,
       .stderr_has = {"Warning: ExifTool: "},
       .writes_nothing = true},
      {.name = "MissingDataFolderIsNotTakenForAMissingExifTool",
       .break_input = [](RunFaultTest& test) { fs::remove(test.Bin() / "exiftool_config"); },
       .exit_status = 1,
       .stdout_has = {"(install rzcal again: its data folder, which holds exiftool_config, is missing)"},
       .stderr_has = {"Warning: ExifTool: exiftool_config not found beside "},
       .writes_nothing = true,
       .check =
           [](const RunFaultTest&, const Outcome& outcome) {
             EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("libimage-exiftool-perl")));
           }},
      {.name = "OutputPathThatExifToolCannotBeGivenIsRefusedFirst",
       .options = {"--sif", "--output", "@out/line\nbreak"},
       .exit_status = 1,
       .stderr_has = {"Warning: Folder path not usable", "line\\nbreak\": holds a line break"},
       .check =
           [](const RunFaultTest& test, const Outcome&) {
             for (const std::string& entry : Tree(test.Out() / "line\nbreak")) ADD_FAILURE() << "written: " << entry;
           }},
  };
  return families;
}

class RunFaultTable : public RunFaultTest, public ::testing::WithParamInterface<FaultCase> {};

// "run --session S --output O --registration fast" and the case's options, in which "@flight/..." and
// "@out/..." name paths in the case's own copy; a case that gives its own output folder replaces O.
std::vector<std::string> CaseArgs(const RunFaultTest& test, const FaultCase& fault) {
  std::vector<std::string> args = {"run", "--session", test.Session().string(), "--registration", "fast"};
  if (std::find(fault.options.begin(), fault.options.end(), "--output") == fault.options.end()) {
    args.insert(args.end(), {"--output", test.Out().string()});
  }
  for (const std::string& option : fault.options) {
    if (option.starts_with("@flight/")) {
      args.push_back((test.Flight() / option.substr(8)).string());
    } else if (option.starts_with("@out/")) {
      args.push_back((test.Out() / option.substr(5)).string());
    } else {
      args.push_back(option);
    }
  }
  return args;
}

TEST_P(RunFaultTable, GivesItsLinesStatusAndFiles) {
  const FaultCase& fault = GetParam();
  if (fault.break_input) fault.break_input(*this);
  if (HasFatalFailure()) return;
  const Outcome outcome = Run(CaseArgs(*this, fault), fault.environment, std::chrono::seconds(fault.seconds_at_most));

  EXPECT_EQ(outcome.exit_status, fault.exit_status) << outcome.out << outcome.err;
  for (const std::string& text : fault.stdout_has) EXPECT_THAT(outcome.out, HasSubstr(text));
  for (const std::string& text : fault.stderr_has) EXPECT_THAT(outcome.err, HasSubstr(text));
  if (fault.exit_status != 0) {
    EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("数据处理已完成"))) << "a failure reported as success";
  }
  ExpectOnlyOwnWordsOnStandardError(outcome.err);
  for (const std::string& file : fault.must_exist) EXPECT_TRUE(fs::exists(Out() / file)) << file;
  for (const std::string& file : fault.must_not_exist) EXPECT_FALSE(fs::exists(Out() / file)) << file;
  // The run log keeps the refusal; nothing else may be there.
  if (fault.writes_nothing) {
    for (const std::string& entry : Tree(Out())) EXPECT_EQ(entry, "run.log") << "written before the refusal";
  }
  for (const std::string& entry : Tree(Out())) EXPECT_THAT(entry, ::testing::Not(HasSubstr(".partial-")));
  if (!fault.error_log_has.empty()) {
    EXPECT_THAT(testing::FileText(Out() / kRadiance / "error.log"), HasSubstr(fault.error_log_has));
  }
  if (fault.position_lines >= 0) {
    const std::string gps = testing::FileText(Out() / "gps.txt");
    EXPECT_EQ(std::count(gps.begin(), gps.end(), '\n'), fault.position_lines) << gps;
  }
  if (fault.check) fault.check(*this, outcome);
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(RawFolder, RunFaultTable, ::testing::ValuesIn(FaultCases().raw_folder), CaseName);
INSTANTIATE_TEST_SUITE_P(Panels, RunFaultTable, ::testing::ValuesIn(FaultCases().panels), CaseName);
INSTANTIATE_TEST_SUITE_P(Stages, RunFaultTable, ::testing::ValuesIn(FaultCases().stages), CaseName);

// A table that cannot be kept anywhere costs the run nothing, but the operator hears where it was tried.
TEST_F(RunFaultTest, ATableThatCannotBeSavedAnywhereSaysWhereItWasTried) {
  const fs::path home = folder_ / "home";
  ReadOnlyFolder bin(Bin(), [&](const fs::path& folder) {
    fs::copy_file(RZCAL_EXECUTABLE, folder / "rzcal");
    fs::copy_file(testing::ExifToolConfig(), folder / "exiftool_config");
  });
  ReadOnlyFolder read_only_home(home);
  if (!bin.read_only() || !read_only_home.read_only()) GTEST_SKIP() << "cannot mount a read-only file system here";
  const Outcome outcome = Run(
      {"run", "--session", Session().string(), "--output", Out().string(), "--reflectance", "--registration", "fast"},
      {"HOME=" + home.string(), "XDG_CONFIG_HOME"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("-> 灰板反射率未保存: " + (home / ".config/rzcal/gray_reflectance.log").string() +
                                     ": Read-only file system"));
}

TEST_F(RunFaultTest, AReadOnlyOutputFolderStopsTheRunSayingSo) {
  ReadOnlyFolder out(Out());
  if (!out.read_only()) GTEST_SKIP() << "cannot mount a read-only file system here";
  const Outcome outcome = Run(RunArgs(false));
  EXPECT_EQ(outcome.exit_status, 1) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("-> 处理中止: "));
  EXPECT_THAT(outcome.out, HasSubstr("Read-only file system"));
  EXPECT_EQ(Tree(Out()), std::vector<std::string>{});
}

// A run killed outright in any stage leaves no file under its final name half-written, and the next run
// into the same folder finishes cleanly.
TEST_F(RunFaultTest, AKilledRunIsFollowedByACleanRerun) {
  const std::vector<std::string> args = {
      "run",           "--session", Session().string(), "--output",       Out().string(),
      "--reflectance", "--sif",     "--diagnostic",     "--registration", "fast"};
  for (const char* stage :
       {"-> 灰板影像提取中...", "-> DIS太阳入射辐照度提取中...", "-> SIF日光诱导叶绿素荧光计算中..."}) {
    SCOPED_TRACE(stage);
    fs::remove_all(Out());
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), Executable().string());
    const pid_t run = testing::StartProcess(argv, folder_ / "stdout", folder_ / "stderr");
    ASSERT_GT(run, 0);
    for (int wait = 0; wait < 3000 && testing::FileText(folder_ / "stdout").find(stage) == std::string::npos; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(run, SIGKILL);
    testing::WaitForExit(run);

    const Outcome rerun = Run(args);
    EXPECT_EQ(rerun.exit_status, 0) << rerun.out << rerun.err;
    for (const std::string& entry : Tree(Out())) EXPECT_THAT(entry, ::testing::Not(HasSubstr(".partial-")));
    for (const char* capture : {"RZ300_0001", "RZ300_0002", "RZ300_0003"}) {
      EXPECT_TRUE(fs::exists(Out() / kSifDir / (std::string(capture) + "_SIF.tif"))) << capture;
      EXPECT_TRUE(fs::exists(Out() / kReflectanceDir / (std::string(capture) + "_Multi.tif"))) << capture;
    }
    EXPECT_TRUE(fs::exists(Out() / "DIS太阳入射辐照度.xls"));
  }
}
// A second run into a folder that a run is writing into is refused at once, whatever its band count, and
// the first one finishes with products of its own layout only.
TEST_F(RunFaultTest, ASecondRunIntoAFolderInUseIsRefusedAtOnce) {
  std::vector<std::string> first = RunArgs(false);
  first.insert(first.begin(), Executable().string());
  first.insert(first.end(), {"--bands", "8", "--registration", "fast"});
  const pid_t run = testing::StartProcess(first, folder_ / "first.out", folder_ / "first.err");
  ASSERT_GT(run, 0);
  for (int wait = 0;
       wait < 3000 && testing::FileText(folder_ / "first.out").find("-> 辐亮度影像配准中...") == std::string::npos;
       ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> second = RunArgs(false);
  second.insert(second.end(), {"--bands", "3"});
  const Outcome refused = Run(second);
  EXPECT_EQ(testing::WaitForExit(run), 0) << testing::FileText(folder_ / "first.err");
  EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("Warning: Another run is writing into the output folder"));
  EXPECT_THAT(testing::FileText(Out() / kRadiance / "registration.csv"), HasSubstr("VNIR01"));
}

// Parts of shards run before a full run into the same folder are not merged over the full run's side
// files; and while they were there, the merge put them together.
TEST_F(RunFaultTest, ShardPartsOfAnEarlierRunAreNotMergedOverAFullRun) {
  for (const char* shard : {"1/3", "2/3", "3/3"}) {
    std::vector<std::string> args = RunArgs(false);
    args.insert(args.end(), {"--registration", "fast", "--shard", shard});
    const Outcome outcome = Run(args);
    ASSERT_EQ(outcome.exit_status, 0) << shard << outcome.out << outcome.err;
  }
  std::vector<std::string> full = RunArgs(false);
  full.insert(full.end(), {"--bands", "3", "--registration", "fast"});
  const Outcome outcome = Run(full);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const std::string registration = testing::FileText(Out() / kRadiance / "registration.csv");
  const Outcome merged = Run({"merge", Out().string()});
  EXPECT_EQ(merged.exit_status, 1) << merged.out << merged.err;
  EXPECT_EQ(testing::FileText(Out() / kRadiance / "registration.csv"), registration);
}

// A small file system of its own under the output folder; unmounted when the test ends.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, const char* size) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST_F(RunFaultTest, AFullDiskStopsTheRunSayingSo) {
  // Room for the NU matrix copy (1.8 MiB) and a 3-band product (2.7 MiB), not for ExifTool's rewrite of
  // the product beside itself. The 3-band product reads only the narrowband cameras: a disk fills the same
  // way for either product, at less cost.
  SmallDisk disk(Out(), "6m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  for (const bool keep_going : {false, true}) {
    SCOPED_TRACE(keep_going ? "--keep-going" : "default");
    for (const std::string& entry : Tree(Out())) fs::remove_all(Out() / entry);
    std::vector<std::string> args = RunArgs(keep_going);
    args.insert(args.end(), {"--bands", "3"});
    const Outcome outcome = RunRzcal(args, folder_.path());
    EXPECT_EQ(outcome.exit_status, 1) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("-> 处理中止: RZ300_0001_Multi.tif: no space left on device"));
    ExpectOnlyOwnWordsOnStandardError(outcome.err);
    EXPECT_EQ(Tree(Out() / kRadiance), (std::vector<std::string>{"RZ300_NU.bin"}))
        << "nothing half-written, and nothing after the failure";
    EXPECT_FALSE(fs::exists(Out() / "gps.txt"));
  }
}

// The state letter and parent of a process from /proc/PID/stat; state 0 when there is no such process.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
};
ProcessStat StatOf(const fs::path& process) {
  std::ifstream stat(process / "stat");
  std::string line;
  ProcessStat result;
  if (!std::getline(stat, line)) return result;
  const std::size_t end_of_name = line.rfind(')');  // the name may hold spaces and parentheses
  if (end_of_name == std::string::npos) return result;
  std::istringstream(line.substr(end_of_name + 2)) >> result.state >> result.parent;
  return result;
}

// The batch-mode ExifTool started by `parent`, or -1.
pid_t ExifToolChildOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || StatOf(entry.path()).parent != parent) continue;
    if (testing::FileText(entry.path() / "cmdline").find("-stay_open") != std::string::npos) return std::stoi(name);
  }
  return -1;
}

TEST_F(RunFaultTest, NoExifToolOutlivesAKilledRun) {
  const pid_t run = StartRzcal(RunArgs(false), folder_ / "stdout", folder_ / "stderr");
  ASSERT_GT(run, 0);
  // Killed once the first product is tagged: ExifTool then waits for its next command, which is where an
  // orphan would keep polling its closed input (one killed while starting up leaves on its own).
  pid_t exiftool = -1;
  for (int wait = 0; wait < 1200 && testing::FileText(folder_ / "stderr").find("products · 1/") == std::string::npos;
       ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (exiftool < 0) exiftool = ExifToolChildOf(run);
  }
  ::kill(run, SIGKILL);
  while (::waitpid(run, nullptr, 0) < 0 && errno == EINTR) {
  }
  ASSERT_GT(exiftool, 0) << "the run never started its ExifTool: " << testing::FileText(folder_ / "stdout");
  // Gone, or a zombie waiting for a parent that does not reap (PID 1 in some containers): either way it
  // no longer runs.
  char state = StatOf("/proc/" + std::to_string(exiftool)).state;
  for (int wait = 0; wait < 100 && state != 0 && state != 'Z'; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = StatOf("/proc/" + std::to_string(exiftool)).state;
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "ExifTool " << exiftool << " still runs, state " << state;
}

// One Ctrl+C, or one SIGTERM (a scheduler's time limit), ends even a wait on an ExifTool that stopped
// answering: the run keeps the last whole product, says it stopped, and writes its summary and run log.
TEST_F(RunFaultTest, OneSignalStopsTheRunAfterTheLastWholeProductEvenInAWaitOnExifTool) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    fs::remove_all(Out());
    // The start, both commands of the first product and its read-back answered; the second product's never.
    WriteFakeExifTool(Bin(), 4);
    std::vector<std::string> args = RunArgs(false);
    args.insert(args.begin(), Executable().string());
    args.insert(args.end(), {"--bands", "3", "--registration", "fast"});
    const pid_t run = testing::StartProcess(args, folder_ / "stdout", folder_ / "stderr");
    ASSERT_GT(run, 0);
    for (int wait = 0; wait < 1200 && testing::FileText(folder_ / "stderr").find("products · 1/") == std::string::npos;
         ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait on the second product
    ::kill(run, signal_number);
    const std::optional<int> status = testing::WaitForExitWithin(run, std::chrono::seconds(30));
    ASSERT_TRUE(status) << "one signal did not end the run";
    EXPECT_EQ(*status, 1);
    const std::string out = testing::FileText(folder_ / "stdout");
    EXPECT_THAT(out, HasSubstr("-> Stopped by the operator after the last whole product"));
    EXPECT_THAT(out, HasSubstr("-> Summary: stopped by the operator"));
    EXPECT_THAT(testing::FileText(Out() / "run.log"), HasSubstr("-> Stopped by the operator"));
    EXPECT_TRUE(fs::exists(Out() / kRadianceDir / "RZ300_0001_Multi.tif"));
    EXPECT_FALSE(fs::exists(Out() / kRadianceDir / "RZ300_0002_Multi.tif"));
    for (const std::string& entry : Tree(Out())) EXPECT_THAT(entry, ::testing::Not(HasSubstr(".partial-")));
  }
}

// Neither the listing nor the metadata reader opens a FIFO named like an image, which would block.
TEST_F(RunFaultTest, ListAndInspectNameAFifoWithoutOpeningIt) {
  const fs::path fifo = Raw() / "RZ300_0002_761nm.tif";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const Outcome list = Run({"list", Raw().string()}, {}, std::chrono::seconds(30));
  EXPECT_THAT(list.out, HasSubstr("Not an image, a run refuses the folder: RZ300_0002_761nm.tif: not a regular file "
                                  "(a FIFO)"));
  const Outcome inspect = Run({"inspect", fifo.string()}, {}, std::chrono::seconds(30));
  EXPECT_EQ(inspect.exit_status, 1);
  EXPECT_THAT(inspect.err, HasSubstr("RZ300_0002_761nm.tif: not a regular file (a FIFO)"));
}

// `rzcal run --session` on a flight with marked ground panels: the session file gives the input folder
// and the marking; a session file that is not what it should be is refused before anything is written.
class SessionRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    flight_ = new testing::TempFolder;
    FlightOptions options;
    options.groups = 1;
    options.seed = 7;
    options.ground_panels = true;
    testing::CopyFixtureFlight(RZCAL_ONE_GROUP_FLIGHT, options, Flight());
  }
  static void TearDownTestSuite() { delete flight_; }
  void SetUp() override {
    if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  }
  static fs::path Flight() { return flight_->path() / "flight"; }

  static testing::TempFolder* flight_;
  testing::TempFolder folder_;
};

testing::TempFolder* SessionRunTest::flight_ = nullptr;

TEST_F(SessionRunTest, MakesEveryProductFromRawCapturesAndReflectanceFromTheirRadianceProducts) {
  const fs::path out = folder_ / "out";
  const Outcome raw = RunRzcal(
      {"run", "--session", (Flight() / "session.json").string(), "--reflectance", "--sif", "--output", out.string()},
      folder_.path());
  ASSERT_EQ(raw.exit_status, 0) << raw.out << raw.err;
  EXPECT_THAT(raw.out, HasSubstr("-> 灰板影像提取中...\n-> 灰板大气校正已完成...\n-> DIS太阳入射辐照度提取中...\n"
                                 "-> 辐亮度与反射率影像配准中...\n-> SIF日光诱导叶绿素荧光计算中...\n"));
  EXPECT_TRUE(fs::is_regular_file(out / "反射率影像" / "RZ300_0001_Multi.tif"));
  EXPECT_TRUE(fs::is_regular_file(out / "SIF影像" / "RZ300_0001_SIF.tif"));
  EXPECT_TRUE(fs::is_regular_file(out / "DIS太阳入射辐照度.xls"));
  EXPECT_TRUE(fs::is_regular_file(out / kRadiance / "RZ300_0001_Multi.tif"));
  ExpectOnlyOwnWordsOnStandardError(raw.err);
  // Standard error is no terminal here: each stage's counts come as lines, not a bar redrawn in place.
  for (const char* counts :
       {"-- irradiance · 0/1 · ", "-- irradiance · 1/1 · ", "-- products · 1/1 · ", "-- SIF · 1/1 · "}) {
    EXPECT_THAT(raw.err, HasSubstr(counts));
  }
  EXPECT_EQ(raw.err.find('\r'), std::string::npos);
  EXPECT_THAT(raw.out, HasSubstr("-> SIF images: 1 in "));

  // As a run with a uniform gray-board capture leaves its copy beside the products: still products.
  fs::copy_file(Flight() / "raw" / "RZ300_0001_761nm.tif", out / kRadiance / "RZ300_0001_(greyboard)_761nm.tif");
  const fs::path again = folder_ / "again";
  const Outcome products = RunRzcal({"run", "--session", (Flight() / "session.json").string(), "--reflectance",
                                     "--input", (out / kRadiance).string(), "--output", again.string()},
                                    folder_.path());
  ASSERT_EQ(products.exit_status, 0) << products.out << products.err;
  EXPECT_THAT(products.out, HasSubstr("-> 反射率影像处理中...\n"));
  EXPECT_EQ(Tree(again), (std::vector<std::string>{".rzcal-output.json", ".rzcal-run.json", "report.html", "run.log", "反射率影像",
                                                   "反射率影像/RZ300_0001_Multi.tif"}));
}

TEST_F(SessionRunTest, ABadSessionFileIsRefusedNamingTheKeyBeforeAnythingIsWritten) {
  struct Case {
    const char* text;
    const char* names;
  };
  const Case cases[] = {
      {"{\"input_folder\": \"raw\",", "not valid JSON"},
      {"{\"input_folder\": \"raw\", \"ground_gray_area\": [[[[1, 2, 3]]]]}",
       "ground_gray_area[0][0]: expected an array of 3 or 5 rectangles"},
      {"{\"input_folder\": \"raw\", \"gray_number\": [2]}", "gray_number"},
  };
  for (const Case& c : cases) {
    const fs::path session = Flight() / "broken.json";
    std::ofstream(session) << c.text;
    const fs::path out = folder_ / "out";
    const Outcome outcome =
        RunRzcal({"run", "--session", session.string(), "--reflectance", "--output", out.string()}, folder_.path());
    EXPECT_EQ(outcome.exit_status, 1) << c.text;
    EXPECT_THAT(outcome.err, HasSubstr("Warning: 会话文件无法读取！")) << c.text;
    EXPECT_THAT(outcome.err, HasSubstr(c.names)) << c.text;
    EXPECT_FALSE(fs::exists(out)) << c.text;
  }
}

}  // namespace
}  // namespace rzcal
