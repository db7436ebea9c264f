// Capture groups computed side by side give the run of one thread, byte for byte: products, tags, the
// error log without its time stamps, the workbook, the SIF images and the result-pane lines; also when a
// camera falls back to the matrix of the group before it.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "app/session_file.hpp"
#include "sim/flight.hpp"
#include "sim/raw_capture_writer.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_deployment.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

TEST(ParallelRunTest, AnyNumberOfThreadsWritesTheSameFilesAndLines) {
  if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  testing::TempFolder folder;
  FlightOptions options;
  options.groups = 4;
  options.bands = 3;
  options.seed = 13;
  options.ground_panels = true;
  WriteSyntheticFlight(folder / "flight", options);
  // A featureless 750 nm image in the third group: it takes the second group's matrix, whichever thread
  // finished first.
  WriteRawCapture(folder / "flight" / "raw" / "RZ300_0003_750nm.tif", cv::Mat(1280, 1080, CV_16U, cv::Scalar(20000)),
                  DefaultRawCaptureDescription(0));

  const SessionFile session = LoadSessionFile(folder / "flight" / "session.json").session;
  const InputFolderCheck check = CheckInputFolder(folder / "flight" / "raw", InputType::kRawCaptures);
  ASSERT_TRUE(check.selection);
  std::vector<std::vector<std::string>> lines;
  for (const int threads : {1, 3}) {
    RunSettings settings;
    ApplyInputSelection(*check.selection, settings);
    settings.tif_output_path = folder / ("out" + std::to_string(threads));
    settings.channel_num = 3;
    settings.radiation_f = settings.SIF_out = true;
    settings.threads = threads;
    ApplyPanelMarking(session, settings);
    testing::RecordingReport report;
    RunState state;
    ASSERT_EQ(start_cal(settings, state, report, testing::TestDeployment), RunOutcome::kCompleted);
    report.lines.erase(report.lines.begin());  // the time
    lines.push_back(report.lines);
  }
  EXPECT_EQ(lines[0], lines[1]);

  const fs::path one = folder / "out1", three = folder / "out3";
  const std::vector<fs::path> files = testing::FilesUnder(one);
  ASSERT_EQ(files, testing::FilesUnder(three));
  const std::regex time_stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])");
  bool fell_back = false;
  for (const fs::path& file : files) {
    // The run log holds times: its lines are those compared above.
    if (fs::is_directory(one / file) || file.filename() == "run.log") continue;
    SCOPED_TRACE(file.string());
    if (file.filename() == "error.log") {
      const std::string log = testing::FileText(one / file);
      fell_back = log.find("RZ300_0003_750nm配准精度过低!") != std::string::npos;
      EXPECT_EQ(std::regex_replace(log, time_stamp, ""),
                std::regex_replace(testing::FileText(three / file), time_stamp, ""));
    } else {
      EXPECT_TRUE(testing::FileText(one / file) == testing::FileText(three / file));
    }
  }
  EXPECT_TRUE(fell_back);
  EXPECT_FALSE(fs::is_empty(one / "SIF影像"));
  EXPECT_TRUE(fs::exists(one / "DIS太阳入射辐照度.xls"));
}

}  // namespace
}  // namespace rzcal
