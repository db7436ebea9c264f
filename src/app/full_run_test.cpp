// The whole run on a simulated flight: panels, irradiance workbook, reflectance and SIF products, with
// the over-exposure report, as `rzcal run --sif --reflectance` makes them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "app/run.hpp"
#include "app/run_settings.hpp"
#include "irradiance/irradiance_stage.hpp"
#include "products/geotiff.hpp"
#include "session/session_file.hpp"
#include "sim/flight.hpp"
#include "sim/flight_truth.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_deployment.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FindExifTool;
using testing::RecordingReport;
using testing::TestDeployment;
using Json = nlohmann::json;

class FullRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!FindExifTool()) return;
    folder_ = new testing::TempFolder;
    options_.groups = 6;        // one flight line
    options_.bad_gains = true;  // captures 3 and 6 read at gains 0 and 2
    options_.ground_panels = options_.airborne_panels = true;
    options_.levels = 2;
    options_.seed = 11;
    WriteSyntheticFlight(Flight(), options_);

    const SessionFile session = LoadSessionFile(Flight() / "session.json").session;
    const InputFolderCheck check = CheckInputFolder(Flight() / "raw", InputType::kRawCaptures);
    RunSettings settings;
    ApplyInputSelection(*check.selection, settings);
    settings.tif_output_path = Out();
    settings.channel_num = 5;
    settings.radiation_f = settings.SIF_out = true;
    // Not a test of registration: the fast mode registers within 0.3 px at a fraction of the cost.
    settings.registration_mode = RegistrationMode::kFast;
    ApplyPanelMarking(session, settings);
    report_ = new RecordingReport;
    outcome_ = start_cal(settings, *report_, TestDeployment);
  }
  static void TearDownTestSuite() {
    delete report_;
    delete folder_;
  }
  void SetUp() override {
    if (!FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  }

  static fs::path Flight() { return folder_->path() / "flight"; }
  static fs::path Out() { return folder_->path() / "out"; }

  static testing::TempFolder* folder_;
  static FlightOptions options_;
  static RecordingReport* report_;
  static RunOutcome outcome_;
};

testing::TempFolder* FullRunTest::folder_ = nullptr;
FlightOptions FullRunTest::options_;
RecordingReport* FullRunTest::report_ = nullptr;
RunOutcome FullRunTest::outcome_ = RunOutcome::kFailed;

TEST_F(FullRunTest, LinesComeInTheOrderOfTheStages) {
  ASSERT_EQ(outcome_, RunOutcome::kCompleted)
      << ::testing::PrintToString(report_->lines) << ::testing::PrintToString(report_->warnings);
  EXPECT_THAT(
      std::vector(report_->lines.begin() + 1, report_->lines.end()),
      ElementsAre("-> 灰板影像提取中...", "-> 灰板大气校正已完成...", "-> DIS太阳入射辐照度提取中...",
                  "-> RZ300_0003DIS辐照度过曝！", "-> RZ300_0006DIS辐照度过曝！", "-> 辐亮度与反射率影像配准中...",
                  "-> SIF日光诱导叶绿素荧光计算中...", "-> 数据处理已完成..."));
  EXPECT_TRUE(fs::is_regular_file(Out() / kIrradianceWorkbookName));
  EXPECT_TRUE(fs::is_regular_file(Out() / kReflectanceFolderName / "RZ300_0006_Multi.tif"));
}

// The three-band method applied to the flight's true radiance and irradiance: what a SIF image must show.
// (The simulator puts fluorescence into the 761 nm band only, over a vegetation spectrum that is not
// straight between 750 and 778 nm, so this differs from the fluorescence injected.)
cv::Mat SifOfTruth(const Json& group, const FlightOptions& options) {
  constexpr double w_left = 0.6142857142857159, w_right = 0.38571428571428407;
  const Json& e = group["level_irradiance"];
  const double e_out = e[4].get<double>() * w_left + e[6].get<double>() * w_right, e_in = e[5];
  const std::vector<cv::Mat> l = TrueRadianceOnGrid(group, options, {4, 6, 5});
  const cv::Mat l_out = l[0] * w_left + l[1] * w_right;
  const cv::Mat& l_in = l[2];
  return (l_in * e_out - l_out * e_in) / (e_out - e_in) * 1000;
}

// Only captures read at gain 1 get a SIF image, and it carries what the flight's truth gives.
TEST_F(FullRunTest, SifImagesAgreeWithTheTruthWhereTheSensorReadAtGainOne) {
  const Json truth = Json::parse(std::ifstream(Flight() / "truth.json"));
  for (const Json& group : truth["groups"]) {
    const std::string capture = group["capture"];
    const fs::path sif = Out() / kSifFolderName / ("RZ300_" + capture + "_SIF.tif");
    if (capture == "0003" || capture == "0006") {
      EXPECT_FALSE(fs::exists(sif)) << capture;
      continue;
    }
    const std::vector<cv::Mat> bands = ReadGeoTiffBands(sif, CV_64F);
    ASSERT_EQ(bands.size(), 1u) << capture;
    const cv::Mat finite = bands[0] == bands[0];  // NaN where a camera does not cover the grid
    ASSERT_GT(cv::countNonZero(finite), static_cast<int>(0.9 * finite.total())) << capture;
    const double found = cv::mean(bands[0], finite)[0];
    const double expected = cv::mean(SifOfTruth(group, options_), finite)[0];
    EXPECT_NEAR(found, expected, 0.05 * std::abs(expected)) << capture;
  }
}

}  // namespace
}  // namespace rzcal
