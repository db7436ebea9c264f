// The whole run on a simulated flight: panels, irradiance workbook, reflectance and SIF products, with
// the over-exposure report, as `rzcal run --sif --reflectance` makes them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <regex>

#include "app/run.hpp"
#include "app/run_settings.hpp"
#include "capture/listing.hpp"
#include "irradiance/irradiance_stage.hpp"
#include "products/geotiff.hpp"
#include "report/report_page.hpp"
#include "session/session_file.hpp"
#include "sim/flight.hpp"
#include "sim/flight_truth.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_deployment.hpp"
#include "testing/xlrd_reader.hpp"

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

std::string Fixed(double value, int decimals) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr);
}

// The run's page: every capture named, the numbers of the workbook and registration.csv as an
// independent reader finds them, each section in order, nothing that a browser would fetch, and the
// same bytes when made again from the folder.
TEST_F(FullRunTest, ReportPageShowsWhatTheOutputFolderHolds) {
  ASSERT_EQ(outcome_, RunOutcome::kCompleted);
  EXPECT_EQ(report_->summary.back(), "-> Report: " + (Out() / kReportPageName).string());
  const std::string page = testing::FileText(Out() / kReportPageName);
  EXPECT_TRUE(ReportPage(Out()) == page) << "the same files give the same page";

  const Json truth = Json::parse(std::ifstream(Flight() / "truth.json"));
  for (const Json& group : truth["groups"]) {
    const std::string capture = "RZ300_" + group["capture"].get<std::string>();
    EXPECT_NE(page.find("<figcaption>" + capture + "</figcaption>"), std::string::npos) << capture;
  }
  std::size_t at = 0;
  for (const char* id : {"summary", "track", "irradiance", "panels", "registration", "quicklooks", "sif"}) {
    const std::size_t next = page.find(std::string("<h2 id=\"") + id + "\"");
    ASSERT_NE(next, std::string::npos) << id;
    EXPECT_GT(next, at) << id << " out of order";
    at = next;
  }
  EXPECT_NE(page.find("NDVI"), std::string::npos);
  EXPECT_NE(page.find("●</span> line 1"), std::string::npos) << "the track coloured by the irradiance stage's line";

  // Nothing to fetch: every picture inline, links only within the page, no script, style sheet or font.
  for (const char* never : {"<script", "<link", "@import", "url(", "<iframe", "<object"})
    EXPECT_EQ(page.find(never), std::string::npos) << never;
  const std::regex reference(R"re((src|href)="([^"#][^"]{0,40}))re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string uri = (*it)[2].str();
    EXPECT_TRUE(uri.starts_with("data:image/png;base64,") || uri.starts_with("data:image/jpeg;base64,")) << (*it)[0];
  }
  // The quicklooks and SIF pictures of a capture cost a few tens of kB, so that a flight of hundreds of
  // captures still gives a page a browser opens quickly (as PNG they cost about 250 kB).
  const std::size_t pictures = page.size() - page.find("<h2 id=\"quicklooks\"");
  EXPECT_LT(pictures / truth["groups"].size(), 60'000u);

  // The largest residual of registration.csv.
  std::ifstream csv(Out() / kRadianceFolderName / "registration.csv");
  std::string line;
  std::getline(csv, line);
  const std::vector<std::string> header = [&line] {
    std::vector<std::string> names;
    std::stringstream in(line);
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
  }();
  const auto residual_column = std::find(header.begin(), header.end(), "residual_px") - header.begin();
  double worst = -1;
  while (std::getline(csv, line)) {
    std::stringstream in(line);
    std::string field;
    for (int i = 0; i <= residual_column; ++i) std::getline(in, field, ',');
    if (!field.empty()) worst = std::max(worst, std::stod(field));
  }
  ASSERT_GE(worst, 0);
  EXPECT_NE(page.find("Worst residual: " + Fixed(worst, 3) + " px"), std::string::npos);

  const std::optional<nlohmann::ordered_json> workbook = testing::ReadWorkbookWithXlrd(Out() / kIrradianceWorkbookName);
  if (!workbook) GTEST_SKIP() << "python3 with xlrd is not installed";
  int values = 0;
  for (const char* sheet : {"地物", "灰板"}) {
    const auto& rows = workbook->at(sheet);
    for (std::size_t r = 1; r < rows.size(); ++r) {
      std::string row = "<tr><td>" + rows[r][0].get<std::string>();
      for (std::size_t c = 1; c < rows[r].size(); ++c, ++values) {
        const std::string cell = "<td>" + Fixed(rows[r][c].get<double>(), 4) + "</td>";
        EXPECT_NE(page.find(cell), std::string::npos) << sheet << " row " << r << " column " << c;
      }
    }
  }
  EXPECT_GT(values, 8 * 6) << "six captures and the panel groups, eight bands each";
}

// A run stopped part-way leaves a page of what it wrote: the products before the stop and no SIF.
TEST_F(FullRunTest, ReportPageOfAStoppedRunShowsWhatIsThere) {
  const SessionFile session = LoadSessionFile(Flight() / "session.json").session;
  RunSettings settings;
  ApplyInputSelection(*CheckInputFolder(Flight() / "raw", InputType::kRawCaptures).selection, settings);
  const fs::path out = folder_->path() / "stopped";
  settings.tif_output_path = out;
  settings.channel_num = 5;
  settings.radiation_f = settings.SIF_out = true;
  settings.registration_mode = RegistrationMode::kFast;
  settings.threads = 1;
  ApplyPanelMarking(session, settings);
  RecordingReport report;
  report.stop_after_items = 6 + 2;  // every capture's irradiance, then two products
  ASSERT_EQ(start_cal(settings, report, TestDeployment), RunOutcome::kStopped);
  const std::string page = testing::FileText(out / kReportPageName);
  EXPECT_TRUE(ReportPage(out) == page);
  EXPECT_NE(page.find("<td>stopped by the operator</td>"), std::string::npos);
  const std::vector<fs::path> products = getFileName_RZ300_Multi(out / kRadianceFolderName, ".tif");
  ASSERT_FALSE(products.empty());
  ASSERT_LT(products.size(), 6u);
  EXPECT_NE(page.find("<tr><td>Radiance products</td><td>" + std::to_string(products.size()) + "</td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<figcaption>RZ300_0001</figcaption>"), std::string::npos);
  EXPECT_EQ(page.find("<figcaption>RZ300_0006</figcaption>"), std::string::npos);
  EXPECT_NE(page.find("No SIF images."), std::string::npos);
}

}  // namespace
}  // namespace rzcal
