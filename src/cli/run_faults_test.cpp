// `rzcal run` as an operator meets it when something is wrong with the input or the machine: the real
// executable on a small simulated flight, one fault per case, judged by its lines, its exit status and
// the files it leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/flight.hpp"
#include "testing/child_process.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/temp_folder.hpp"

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
  const std::regex own(R"(Warning: .*|  .*|\d+%|-> .*)");
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, own)) << "library chatter on standard error: " << line;
  }
}

// A small flight, written once and copied for each case.
class RunFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    flight_ = new testing::TempFolder;
    FlightOptions options;
    options.groups = 3;
    options.seed = 5;
    WriteSyntheticFlight(flight_->path() / "flight", options);
  }
  static void TearDownTestSuite() { delete flight_; }
  void SetUp() override {
    if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
    fs::copy(flight_->path() / "flight" / "raw", Raw());
  }

  fs::path Raw() const { return folder_ / "raw"; }
  fs::path Out() const { return folder_ / "out"; }
  std::vector<std::string> RunArgs(bool keep_going) const {
    std::vector<std::string> args = {"run", "--input", Raw().string(), "--output", Out().string()};
    if (keep_going) args.push_back("--keep-going");
    return args;
  }

  static testing::TempFolder* flight_;
  testing::TempFolder folder_;
};

testing::TempFolder* RunFaultTest::flight_ = nullptr;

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

struct FaultCase {
  const char* name = "";
  std::function<void(const fs::path& raw)> break_input = {};
  bool keep_going = false;
  int exit_status = 0;
  std::vector<std::string> stdout_has = {};
  std::vector<std::string> stderr_has = {};
  std::vector<std::string> must_exist = {};      // under the output folder
  std::vector<std::string> must_not_exist = {};  // under the output folder; "" is the output folder itself
  std::string error_log_has = {};                // in the radiance folder's error.log, when not empty
  int position_lines = -1;                       // lines of gps.txt, when not -1
};

const std::string kRadianceDir = std::string(kRadiance) + "/";

std::vector<FaultCase> FaultCases() {
  const auto truncate_778 = [](const fs::path& raw) { Truncate(raw / "RZ300_0002_778nm.tif"); };
  return {
      {.name = "MisfiledGroupStopsBeforeAnyProduct",
       .break_input = Misfile,
       .keep_going = false,
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: ", "捕获组相机影像缺失或错位", "RZ300_0002: no image of camera VNIR01",
                      "images of another capture: RZ300_0003_750nm.tif"},
       .must_not_exist = {kRadiance, "gps.txt"}},
      {.name = "MisfiledGroupsAreSkippedWhenKeepingGoing",
       .break_input = Misfile,
       .keep_going = true,
       .exit_status = 1,
       .stdout_has = {"-> RZ300_0002_Multi.tif 未生成，已跳过: ", "-> RZ300_0003_Multi.tif 未生成，已跳过: ",
                      "1 product written, 2 of 3 capture groups skipped"},
       .must_exist = {kRadianceDir + "RZ300_0001_Multi.tif", "gps.txt"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif", kRadianceDir + "RZ300_0003_Multi.tif"},
       .error_log_has = "RZ300_0002_未处理: 捕获组相机影像缺失或错位: RZ300_0002: no image of camera VNIR01",
       .position_lines = 1},
      {.name = "EmptyFolderIsRefusedNamingIt",
       .break_input = [](const fs::path& raw) { fs::remove_all(raw), fs::create_directory(raw); },
       .keep_going = false,
       .exit_status = 1,
       .stderr_has = {"Warning: 原始DN值影像不完整（影像数量需是5的倍数）！", "raw: no raw images"},
       .must_not_exist = {""}},
      {.name = "MissingCameraIsRefusedNamingIt",
       .break_input = [](const fs::path& raw) { fs::remove(raw / "RZ300_0002_VNIR01.tif"); },
       .keep_going = false,
       .exit_status = 1,
       .stderr_has = {"Warning: 原始DN值影像不完整（影像数量需是5的倍数）！", "14 raw images",
                      "RZ300_0002: no image of camera VNIR01"},
       .must_not_exist = {""}},
      {.name = "TruncatedImageStopsTheRun",
       .break_input = truncate_778,
       .keep_going = false,
       .exit_status = 1,
       .stdout_has = {"-> 处理中止: ", "RZ300_0002_778nm.tif: the image does not decode"},
       .must_exist = {kRadianceDir + "RZ300_0001_Multi.tif"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif", kRadianceDir + "RZ300_0003_Multi.tif", "gps.txt"}},
      {.name = "TruncatedImageIsSkippedWhenKeepingGoing",
       .break_input = truncate_778,
       .keep_going = true,
       .exit_status = 1,
       .stdout_has = {"-> RZ300_0002_Multi.tif 未生成，已跳过: ", "RZ300_0002_778nm.tif: the image does not decode",
                      "2 products written, 1 of 3 capture groups skipped"},
       .must_exist = {kRadianceDir + "RZ300_0001_Multi.tif", kRadianceDir + "RZ300_0003_Multi.tif", "gps.txt"},
       .must_not_exist = {kRadianceDir + "RZ300_0002_Multi.tif"},
       .error_log_has = "RZ300_0002_未处理: ",
       .position_lines = 2},
      {.name = "RandomNuMatrixIsRefused",
       .break_input = WriteRandomNuMatrix,
       .keep_going = false,
       .exit_status = 1,
       .stderr_has = {"Warning: 校正矩阵bin文件错误！", "RZ300_NU.bin: factor ",
                      "every factor must be finite and above 0"},
       .must_not_exist = {""}},
  };
}

TEST_F(RunFaultTest, EachFaultGivesItsLinesStatusAndFiles) {
  for (const FaultCase& fault : FaultCases()) {
    SCOPED_TRACE(fault.name);
    fs::remove_all(Raw());
    fs::remove_all(Out());
    fs::copy(flight_->path() / "flight" / "raw", Raw());
    fault.break_input(Raw());

    const Outcome outcome = RunRzcal(RunArgs(fault.keep_going), folder_.path());
    EXPECT_EQ(outcome.exit_status, fault.exit_status) << outcome.out << outcome.err;
    for (const std::string& text : fault.stdout_has) EXPECT_THAT(outcome.out, HasSubstr(text));
    for (const std::string& text : fault.stderr_has) EXPECT_THAT(outcome.err, HasSubstr(text));
    EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("数据处理已完成"))) << "a failure reported as success";
    ExpectOnlyOwnWordsOnStandardError(outcome.err);
    for (const std::string& file : fault.must_exist) EXPECT_TRUE(fs::exists(Out() / file)) << file;
    for (const std::string& file : fault.must_not_exist) EXPECT_FALSE(fs::exists(Out() / file)) << file;
    for (const std::string& entry : Tree(Out())) EXPECT_THAT(entry, ::testing::Not(HasSubstr(".partial-")));
    if (!fault.error_log_has.empty()) {
      EXPECT_THAT(testing::FileText(Out() / kRadiance / "error.log"), HasSubstr(fault.error_log_has));
    }
    if (fault.position_lines >= 0) {
      const std::string gps = testing::FileText(Out() / "gps.txt");
      EXPECT_EQ(std::count(gps.begin(), gps.end(), '\n'), fault.position_lines) << gps;
    }
  }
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
  // Room for the NU matrix copy and an 8-band product, not for ExifTool's rewrite of it beside itself.
  SmallDisk disk(Out(), "12m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  for (const bool keep_going : {false, true}) {
    SCOPED_TRACE(keep_going ? "--keep-going" : "default");
    for (const std::string& entry : Tree(Out())) fs::remove_all(Out() / entry);
    const Outcome outcome = RunRzcal(RunArgs(keep_going), folder_.path());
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
  for (int wait = 0; wait < 1200 && testing::FileText(folder_ / "stderr").find('%') == std::string::npos; ++wait) {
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
    WriteSyntheticFlight(Flight(), options);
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

  const fs::path again = folder_ / "again";
  const Outcome products = RunRzcal({"run", "--session", (Flight() / "session.json").string(), "--reflectance",
                                     "--input", (out / kRadiance).string(), "--output", again.string()},
                                    folder_.path());
  ASSERT_EQ(products.exit_status, 0) << products.out << products.err;
  EXPECT_THAT(products.out, HasSubstr("-> 反射率影像处理中...\n"));
  EXPECT_EQ(Tree(again), (std::vector<std::string>{"反射率影像", "反射率影像/RZ300_0001_Multi.tif"}));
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
