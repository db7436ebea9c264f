#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/panel_stage.hpp"
#include "app/run.hpp"
#include "app/run_settings.hpp"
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
using ::testing::HasSubstr;
using testing::RecordingReport;
using testing::TestDeployment;
using Json = nlohmann::json;

// The run's settings as `rzcal run --session` makes them.
RunSettings SettingsFromSession(const fs::path& session_file, const fs::path& input, InputType type,
                                const fs::path& out) {
  const SessionFile session = LoadSessionFile(session_file).session;
  const InputFolderCheck check = CheckInputFolder(input, type);
  EXPECT_TRUE(check.selection) << check.warning << check.detail;
  RunSettings settings;
  ApplyInputSelection(*check.selection, settings);
  settings.channel_num = check.selection->channel_num.value_or(5);
  settings.image_type = type;
  settings.tif_output_path = out;
  settings.radiation_f = true;
  ApplyPanelMarking(session, settings);
  settings.reflectance_table_file = out / "gray_reflectance.log";
  // Not a test of registration: the fast mode registers within 0.3 px at a fraction of the cost.
  settings.registration_mode = RegistrationMode::kFast;
  return settings;
}

// One flight with a gray-board capture, two capture groups and a ground and an airborne panel group, both
// marked at two levels, noise off; reflectance made from the raw captures, then again from the radiance
// products of that run.
class ReflectanceRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!FindExifTool()) return;
    folder_ = new testing::TempFolder;
    options_.groups = 2;
    options_.greyboard = true;
    options_.ground_panels = options_.airborne_panels = true;
    options_.levels = 2;
    options_.seed = 11;
    WriteSyntheticFlight(Flight(), options_);
    raw_report_ = new RecordingReport;
    const RunSettings raw =
        SettingsFromSession(Flight() / "session.json", Flight() / "raw", InputType::kRawCaptures, RawOut());
    raw_outcome_ = start_cal(raw, *raw_report_, TestDeployment);
    products_report_ = new RecordingReport;
    const RunSettings products = SettingsFromSession(Flight() / "session.json", RawOut() / kRadianceFolderName,
                                                     InputType::kRadianceProducts, ProductsOut());
    products_outcome_ = start_cal(products, *products_report_, TestDeployment);
    // What each run's panel stage handed to the later stages.
    raw_panels_ = PanelStageOf(raw);
    products_panels_ = PanelStageOf(products);
  }
  static std::optional<ChosenPanels> PanelStageOf(RunSettings settings) {
    settings.reflectance_table_file.reset();
    RecordingReport report;
    return RunPanelStage(settings, report);
  }
  static void TearDownTestSuite() {
    delete raw_report_;
    delete products_report_;
    delete folder_;
  }
  void SetUp() override {
    if (!FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  }

  static fs::path Flight() { return folder_->path() / "flight"; }
  static fs::path RawOut() { return folder_->path() / "from-raw"; }
  static fs::path ProductsOut() { return folder_->path() / "from-products"; }
  static Json Truth() { return Json::parse(std::ifstream(Flight() / "truth.json")); }

  static testing::TempFolder* folder_;
  static FlightOptions options_;
  static RecordingReport* raw_report_;
  static RecordingReport* products_report_;
  static RunOutcome raw_outcome_;
  static RunOutcome products_outcome_;
  static std::optional<ChosenPanels> raw_panels_;
  static std::optional<ChosenPanels> products_panels_;
};

testing::TempFolder* ReflectanceRunTest::folder_ = nullptr;
FlightOptions ReflectanceRunTest::options_;
RecordingReport* ReflectanceRunTest::raw_report_ = nullptr;
RecordingReport* ReflectanceRunTest::products_report_ = nullptr;
std::optional<ChosenPanels> ReflectanceRunTest::raw_panels_;
std::optional<ChosenPanels> ReflectanceRunTest::products_panels_;
RunOutcome ReflectanceRunTest::raw_outcome_ = RunOutcome::kFailed;
RunOutcome ReflectanceRunTest::products_outcome_ = RunOutcome::kFailed;

TEST_F(ReflectanceRunTest, LinesFollowThePanelAndReflectanceStages) {
  ASSERT_EQ(raw_outcome_, RunOutcome::kCompleted) << ::testing::PrintToString(raw_report_->warnings);
  ASSERT_EQ(raw_report_->lines.size(), 6u) << ::testing::PrintToString(raw_report_->lines);
  EXPECT_THAT(
      std::vector(raw_report_->lines.begin() + 1, raw_report_->lines.end()),
      ElementsAre("-> 灰板影像提取中...", "-> 灰板大气校正已完成...", "-> 辐亮度与反射率影像配准中...",
                  ::testing::StartsWith("-> RZ300_0001_(greyboard): the uniform gray board"), "-> 数据处理已完成..."));
  EXPECT_THAT(raw_report_->controls, ElementsAre("disable", "enable"));

  ASSERT_EQ(products_outcome_, RunOutcome::kCompleted) << ::testing::PrintToString(products_report_->warnings);
  EXPECT_THAT(std::vector(products_report_->lines.begin() + 1, products_report_->lines.end()),
              ElementsAre("-> 灰板影像提取中...", "-> 灰板大气校正已完成...", "-> 反射率影像处理中...",
                          "-> 数据处理已完成..."));
  EXPECT_FALSE(fs::exists(ProductsOut() / kRadianceFolderName)) << "radiance products are not made again";
}

TEST_F(ReflectanceRunTest, BothSetsWithTwoLevelsGiveTheAtmosphericLineAndTheAirbornePathRadiance) {
  ASSERT_TRUE(raw_panels_ && products_panels_);
  ASSERT_EQ(raw_panels_->path_radiance.size(), 8u);
  ASSERT_EQ(raw_panels_->atmospheric_slope.size(), 8u);
  for (int b = 0; b < 8; ++b) {
    // The simulated sky adds no path radiance, and the airborne panels see the ground panels' light.
    EXPECT_NEAR(raw_panels_->path_radiance[b], 0, 2e-3) << b;
    EXPECT_NEAR(raw_panels_->atmospheric_slope[b], 1, 0.05) << b;
  }
  EXPECT_EQ(products_panels_->path_radiance, raw_panels_->path_radiance) << "the same panels, the same values";
  EXPECT_EQ(Json::parse(std::ifstream(Flight() / "session.json"))["f_all"][0][0], 0.52);
  EXPECT_TRUE(fs::is_regular_file(RawOut() / "gray_reflectance.log")) << "the run keeps the table";
}

// Away from clipped pixels and what a camera does not cover, every band of every capture is within 1 %
// (absolute) of the reflectance the scene has under the panels' light. Compared in blocks of 16 x 16
// pixels, where edges blurred by demosaicing and warping even out while a wrong panel value, band or scale
// would not; a few blocks on the sharpest edges keep the residue of sub-pixel registration.
TEST_F(ReflectanceRunTest, ReflectanceProductsMatchTheTrueReflectance) {
  const Json truth = Truth();
  const Json& panel = truth["panels"]["airborne"]["levels"][0];  // the chosen set's brighter panel
  const cv::Rect inner(16, 16, 600 - 32, 800 - 32);
  const cv::Size blocks(inner.width / 16, inner.height / 16);
  for (const Json& group : truth["groups"]) {
    if (group["uniform_gray_board"].get<bool>()) continue;
    const std::string name = "RZ300_" + group["capture"].get<std::string>() + "_Multi.tif";
    const std::vector<cv::Mat> reflectance = ReadGeoTiffBands(RawOut() / kReflectanceFolderName / name, CV_64F);
    ASSERT_EQ(reflectance.size(), 8u);
    const std::vector<cv::Mat> radiances = TrueRadianceOnGrid(group, options_, {0, 1, 2, 3, 4, 5, 6, 7});
    for (int band = 0; band < 8; ++band) {
      const cv::Mat radiance = radiances[band](inner);
      const cv::Mat expected =
          radiance / panel["true_radiance"][band].get<double>() * panel["reflectance"][band].get<double>();
      // Pixels a warped camera does not cover hold 0, and their neighbours are blended with it.
      cv::Mat uncovered;
      cv::dilate(reflectance[band](inner) <= 0, uncovered, cv::Mat::ones(7, 7, CV_8U));
      cv::Mat clipped = (radiance >= 0.98) | (expected >= 0.99) | uncovered;
      clipped.convertTo(clipped, CV_64F);
      cv::Mat expected_blocks, product_blocks, clipped_blocks;
      cv::resize(expected, expected_blocks, blocks, 0, 0, cv::INTER_AREA);
      cv::resize(reflectance[band](inner), product_blocks, blocks, 0, 0, cv::INTER_AREA);
      cv::resize(clipped, clipped_blocks, blocks, 0, 0, cv::INTER_AREA);
      const cv::Mat usable = clipped_blocks == 0;
      ASSERT_GT(cv::countNonZero(usable), static_cast<int>(usable.total() / 2)) << name << " band " << band;
      cv::Mat error;
      cv::absdiff(product_blocks, expected_blocks, error);
      EXPECT_LT(cv::countNonZero((error > 0.01) & usable), cv::countNonZero(usable) / 100) << name << " band " << band;
      EXPECT_LT(cv::mean(error, usable)[0], 0.002) << name << " band " << band;
    }
  }
}

TEST_F(ReflectanceRunTest, ReflectanceFromRadianceProductsAgreesWithTheRawRoad) {
  for (const char* name : {"RZ300_0001_Multi.tif", "RZ300_0002_Multi.tif"}) {
    const std::vector<cv::Mat> from_raw = ReadGeoTiffBands(RawOut() / kReflectanceFolderName / name, CV_32F);
    const std::vector<cv::Mat> from_products = ReadGeoTiffBands(ProductsOut() / kReflectanceFolderName / name, CV_32F);
    ASSERT_EQ(from_products.size(), 8u) << name;
    for (int band = 0; band < 8; ++band) {
      // The products hold radiance rounded to 1/65535 of full scale; the raw road divides the unrounded.
      cv::Mat clipped = cv::min(cv::max(from_products[band], 0), 1);
      EXPECT_LT(cv::norm(clipped, from_raw[band], cv::NORM_INF), 1e-4) << name << " band " << band;
    }
  }
}

}  // namespace
}  // namespace rzcal
