// Capture groups computed side by side give the run of one thread, byte for byte: products, tags, the
// error log without its time stamps, the workbook, the SIF images and the result-pane lines; also when a
// camera falls back to the matrix of the group before it, in both registration modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "app/run_settings.hpp"
#include "report/report_page.hpp"
#include "session/session_file.hpp"
#include "sim/flight.hpp"
#include "sim/raw_capture_writer.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/fixture_flight.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_deployment.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// One flight for the suite: four 3-band groups with ground panels (the fixture flight the sharded runs
// start from too), and a featureless 750 nm image in the third group, which takes the second group's
// matrix, whichever thread finished first.
class ParallelRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::FindExifTool()) return;
    folder_ = new testing::TempFolder;
    FlightOptions options;
    options.groups = 4;
    options.bands = 3;
    options.seed = 5;
    options.ground_panels = true;
    testing::CopyFixtureFlight(RZCAL_FOUR_GROUP_FLIGHT, options, Flight());
    WriteRawCapture(Flight() / "raw" / "RZ300_0003_750nm.tif", cv::Mat(1280, 1080, CV_16U, cv::Scalar(20000)),
                    DefaultRawCaptureDescription(0));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (!folder_) GTEST_SKIP() << "exiftool is not installed";
  }
  static fs::path Flight() { return folder_->path() / "flight"; }

  // Runs the flight with each of `thread_counts` threads (the last 1) into out1, out2 ... under `name`, and
  // expects the same result-pane lines and the same files, error.log apart from its time stamps; returns
  // whether a camera fell back in the third group. Many threads first: their SIFT searches are the ones made
  // side by side, and the run of one thread reads the features they kept (the features are those of a
  // search alone, which registration/sift_features tests).
  static bool ExpectSameRunsWithThreads(const std::string& name, const RunSettings& base,
                                        const std::vector<int>& thread_counts) {
    const InputFolderCheck check = CheckInputFolder(Flight() / "raw", InputType::kRawCaptures);
    EXPECT_TRUE(check.selection);
    if (!check.selection) return false;
    std::vector<std::vector<std::string>> lines;
    for (const int threads : thread_counts) {
      RunSettings settings = base;
      ApplyInputSelection(*check.selection, settings);
      settings.tif_output_path = folder_->path() / name / ("out" + std::to_string(threads));
      settings.channel_num = 3;
      settings.threads = threads;
      testing::RecordingReport report;
      EXPECT_EQ(start_cal(settings, report, testing::TestDeployment), RunOutcome::kCompleted);
      report.lines.erase(report.lines.begin());  // the time
      lines.push_back(report.lines);
    }
    const fs::path one = folder_->path() / name / "out1";
    const std::vector<fs::path> files = testing::FilesUnder(one);
    const std::regex time_stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])");
    bool fell_back = false;
    for (std::size_t run = 0; run + 1 < thread_counts.size(); ++run) {
      SCOPED_TRACE(std::to_string(thread_counts[run]) + " threads");
      EXPECT_EQ(lines[run], lines.back());
      const fs::path many = folder_->path() / name / ("out" + std::to_string(thread_counts[run]));
      EXPECT_EQ(files, testing::FilesUnder(many));
      for (const fs::path& file : files) {
        // The run log and the page hold times: the run's lines are those compared above.
        if (fs::is_directory(one / file) || file.filename() == "run.log" || file.filename() == kReportPageName) {
          continue;
        }
        SCOPED_TRACE(file.string());
        if (file.filename() == "error.log") {
          const std::string log = testing::FileText(one / file);
          fell_back = log.find("RZ300_0003_750nm配准精度过低!") != std::string::npos;
          EXPECT_EQ(std::regex_replace(log, time_stamp, ""),
                    std::regex_replace(testing::FileText(many / file), time_stamp, ""));
        } else {
          EXPECT_TRUE(testing::FileText(one / file) == testing::FileText(many / file));
        }
      }
    }
    return fell_back;
  }

  static testing::TempFolder* folder_;
};

testing::TempFolder* ParallelRunTest::folder_ = nullptr;

TEST_F(ParallelRunTest, AnyNumberOfThreadsWritesTheSameFilesAndLines) {
  RunSettings settings;
  settings.radiation_f = settings.SIF_out = true;
  ApplyPanelMarking(LoadSessionFile(Flight() / "session.json").session, settings);
  EXPECT_TRUE(ExpectSameRunsWithThreads("exact", settings, {3, 1}));
  EXPECT_FALSE(fs::is_empty(folder_->path() / "exact" / "out1" / "SIF影像"));
  EXPECT_TRUE(fs::exists(folder_->path() / "exact" / "out1" / "DIS太阳入射辐照度.xls"));
}

// The fast mode's refinements start from the first group's matrices whichever thread computes them, on every
// core, on two and on one; the products that follow from the radiance products (reflectance, SIF) are those
// of the case above.
TEST_F(ParallelRunTest, FastModeWritesTheSameFilesWithAnyNumberOfThreads) {
  RunSettings settings;
  settings.registration_mode = RegistrationMode::kFast;
  const int cores = std::max(3, static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_TRUE(ExpectSameRunsWithThreads("fast", settings, {cores, 2, 1}));
  const std::string report = testing::FileText(folder_->path() / "fast" / "out1" / "辐亮度影像" / "registration.csv");
  EXPECT_NE(report.find("RZ300_0004_Multi.tif,750nm,3,"), std::string::npos) << "refined from the seed:\n" << report;
}

}  // namespace
}  // namespace rzcal
