#include "app/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <opencv2/core.hpp>
#include <regex>
#include <sstream>

#include "app/group_pipeline.hpp"
#include "app/group_stages.hpp"
#include "capture/naming.hpp"
#include "core/decimal.hpp"
#include "core/partial_file.hpp"
#include "products/exiftool.hpp"
#include "products/geotiff.hpp"
#include "registration/misalignment.hpp"
#include "report/report_page.hpp"
#include "sim/flight.hpp"
#include "sim/flight_truth.hpp"
#include "sim/raw_capture_writer.hpp"
#include "sim/real_scene.hpp"
#include "testing/child_process.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/grid_distance.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_deployment.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::DoubleNear;
using ::testing::ElementsAre;
using testing::FindExifTool;
using ::testing::HasSubstr;
using testing::RecordingReport;
using testing::TestDeployment;
using Json = nlohmann::json;

// Every tag ExifTool finds in a file, as "Group:Tag" -> value.
std::map<std::string, std::string> ReadTags(const fs::path& file) {
  // -G1 puts the group before the name, -a keeps tags that occur twice and -n gives raw numbers
  // instead of ExifTool's printed form. The -j output is an array with one object per file, hence
  // json[0]; numbers are turned into text so that two files' tags can be compared as strings.
  const ExifToolResult result = RunExifToolOnce(*FindExifTool(), {"-config", testing::ExifToolConfig().string(), "-a",
                                                                  "-G1", "-s", "-n", "-S", "-j", file.string()});
  EXPECT_TRUE(result.success) << result.errors;
  const Json json = Json::parse(result.output);
  std::map<std::string, std::string> tags;
  for (const auto& [key, value] : json[0].items())
    tags[key] = value.is_string() ? value.get<std::string>() : value.dump();
  return tags;
}

// Sorted, because directory_iterator promises no order and the callers compare with ElementsAre.
// Folders are listed too, so a listing also shows that nothing unexpected was left.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

RunSettings SettingsFor(const fs::path& raw, const fs::path& out, int channel_num) {
  RunSettings settings;
  const InputFolderCheck check = CheckInputFolder(raw, InputType::kRawCaptures);
  EXPECT_TRUE(check.selection) << check.warning;
  ApplyInputSelection(*check.selection, settings);
  settings.tif_output_path = out;
  // Set after the input folder has been applied, since the band count is the test's choice: 5
  // gives 8-band products, 3 gives 3-band ones.
  settings.channel_num = channel_num;
  return settings;
}

// One simulated flight (a gray-board capture and two ordinary groups) processed once into 8-band
// radiance products; the tests read what the run left.
class RadianceRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!FindExifTool()) return;
    folder_ = new testing::TempFolder;
    options_.groups = 2;
    options_.greyboard = true;
    options_.seed = 11;
    WriteSyntheticFlight(Flight(), options_);
    // What a run killed outright leaves behind; this run must clear it away.
    fs::create_directories(Radiance());
    const pid_t ended = testing::EndedProcessId();
    std::ofstream(Radiance() / (".RZ300_0001_Multi.tif.partial-" + std::to_string(ended) + "-0")) << "half";
    report_ = new RecordingReport;
    outcome_ = start_cal(SettingsFor(Flight() / "raw", Out(), 5), *report_, TestDeployment);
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
  static fs::path Radiance() { return Out() / kRadianceFolderName; }
  static Json Truth() { return Json::parse(std::ifstream(Flight() / "truth.json")); }

  static testing::TempFolder* folder_;
  static FlightOptions options_;
  static RecordingReport* report_;
  static RunOutcome outcome_;
};

testing::TempFolder* RadianceRunTest::folder_ = nullptr;
FlightOptions RadianceRunTest::options_;
RecordingReport* RadianceRunTest::report_ = nullptr;
RunOutcome RadianceRunTest::outcome_ = RunOutcome::kFailed;

TEST_F(RadianceRunTest, WritesTheRunLinesAndProgress) {
  ASSERT_EQ(outcome_, RunOutcome::kCompleted) << ::testing::PrintToString(report_->lines);
  ASSERT_EQ(report_->lines.size(), 4u) << ::testing::PrintToString(report_->lines);
  EXPECT_TRUE(std::regex_match(report_->lines[0], std::regex(R"(-> \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << report_->lines[0];
  EXPECT_EQ(report_->lines[1], "-> 辐亮度影像配准中...");
  // The flight's gray board is told as what it is.
  EXPECT_EQ(report_->lines[2],
            "-> RZ300_0001_(greyboard): the uniform gray board, with nothing to register by: its cameras keep the "
            "matrices they had");
  EXPECT_EQ(report_->lines[3], "-> 数据处理已完成...");
  EXPECT_THAT(report_->scrolled, ElementsAre(false, true, true, true)) << "the time line is appended without scrolling";
  EXPECT_EQ(report_->clears, 1);
  EXPECT_THAT(report_->controls, ElementsAre("disable", "enable"));
  ASSERT_EQ(report_->progress.size(), 3u);
  EXPECT_NEAR(report_->progress[0], 100.0 / 3, 1e-9);
  EXPECT_EQ(report_->progress.back(), 100);
  // Each value is shown; the run also repaints while it waits for groups computed on other threads.
  EXPECT_EQ(report_->UnshownProgress(), 0);
  EXPECT_GE(report_->repaints, 3);
}

// After the system's lines, a summary that says what was made, where, and what went wrong; the same
// lines, every one of the run's, appended to OUT/run.log.
TEST_F(RadianceRunTest, EndsWithASummaryAndKeepsTheRunLog) {
  const std::string radiance = Radiance().string();
  // A gray board is a normal part of a flight, not a problem.
  EXPECT_THAT(report_->summary, ElementsAre(::testing::MatchesRegex(R"(-> Summary: finished in [0-9]+:[0-9][0-9])"),
                                            "-> Radiance products: 3 in " + radiance,
                                            "-> Gray-board captures (1): RZ300_0001_(greyboard)",
                                            "-> Report: " + (Out() / kReportPageName).string()));
  std::vector<std::string> logged = {"==== "};
  for (const auto* lines : {&report_->lines, &report_->summary})
    logged.insert(logged.end(), lines->begin(), lines->end());
  const std::string log = testing::FileText(Out() / "run.log");
  std::istringstream log_lines(log);
  std::string line;
  for (const std::string& expected : logged) {
    ASSERT_TRUE(std::getline(log_lines, line)) << log;
    if (expected == "==== ") {
      EXPECT_TRUE(std::regex_match(line, std::regex(R"(==== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ====)"))) << line;
    } else {
      EXPECT_EQ(line, expected);
    }
  }
  EXPECT_FALSE(std::getline(log_lines, line)) << "one block for the one run";
}

TEST_F(RadianceRunTest, LeavesOneProductPerGroupAndTheSideFiles) {
  EXPECT_THAT(FilesIn(Radiance()), ElementsAre("RZ300_0001_(greyboard)_761nm.tif", "RZ300_0001_(greyboard)_Multi.tif",
                                               "RZ300_0001_Multi.tif", "RZ300_0002_Multi.tif", "RZ300_NU.bin",
                                               "error.log", "registration.csv"))
      << "no temporary file, not even one an earlier, killed run left";
  // The featureless gray board cannot register; both ordinary groups do. Its lines name the gray-board
  // capture, not capture 0001, which registered.
  const std::regex log_line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]  RZ300_0001_\(greyboard\)_(750nm|778nm|VNIR01|VNIR02)配准精度过低!)");
  std::istringstream log(testing::FileText(Radiance() / "error.log"));
  std::vector<std::string> cameras;
  for (std::string line; std::getline(log, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, log_line)) << line;
    cameras.push_back(match[1]);
  }
  EXPECT_THAT(cameras, ElementsAre("750nm", "778nm", "VNIR01", "VNIR02"));
  EXPECT_EQ(testing::FileText(Radiance() / "RZ300_NU.bin"), testing::FileText(Flight() / "raw" / "RZ300_NU.bin"));
  EXPECT_THAT(FilesIn(Out()), ElementsAre(".rzcal-output.json", kRunRecordName, "gps.txt", kReportPageName, "run.log",
                                          kRadianceFolderName));

  const std::string gps = testing::FileText(Out() / "gps.txt");
  const Json truth = Truth();
  std::istringstream lines(gps);
  std::string line;
  const std::regex form(
      R"( {7}(\S+) {7}(\d+\.\d{6}) {7}(\d+\.\d{6}) {7}(\d+\.\d{6}) {7}0\.000000 {7}0\.000000 {7}0\.000000)");
  const std::vector<std::string> names = {"RZ300_0001_(greyboard)_SIF.tif", "RZ300_0001_SIF.tif", "RZ300_0002_SIF.tif"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    EXPECT_EQ(match[1], names[i]);
    EXPECT_NEAR(std::stod(match[2]), truth["groups"][i]["longitude_deg"].get<double>(), 1e-6);
    EXPECT_NEAR(std::stod(match[3]), truth["groups"][i]["latitude_deg"].get<double>(), 1e-6);
  }
  EXPECT_FALSE(std::getline(lines, line));
}

// Each band of a product against the radiance the flight's truth puts on the 761 nm grid.
void ExpectBandsMatchTruth(const fs::path& product, const Json& group, const FlightOptions& options) {
  const std::vector<cv::Mat> bands = ReadGeoTiffBands(product, CV_64F);
  ASSERT_EQ(bands.size(), 8u);
  const std::vector<cv::Mat> truths = TrueRadianceOnGrid(group, options, {0, 1, 2, 3, 4, 5, 6, 7});
  for (int band = 0; band < 8; ++band) {
    ASSERT_EQ(bands[band].size(), cv::Size(600, 800));
    const cv::Mat& truth = truths[band];
    // Away from the frame edges, where warped cameras leave zeros, and where the scene is neither dark nor
    // clipped.
    const cv::Rect inner(40, 40, 520, 720);
    // The product stores radiance times 65535, so a stored 32768 becomes about 0.5 here. The inner
    // rectangle drops 40 pixels on every side of the 600 by 800 frame.
    const cv::Mat product_band = bands[band](inner) / 65535.0;
    const cv::Mat expected = truth(inner);
    const cv::Mat usable = (expected > 0.05) & (expected < 0.95);
    // The figures below mean little on a handful of pixels: more than a quarter of the 520 by 720
    // rectangle, 93600 pixels, has to be usable. It also keeps the median from being taken of an
    // empty list.
    ASSERT_GT(cv::countNonZero(usable), 0.25 * usable.total()) << band;
    // Unbiased (a band in the wrong place would be off by its reflectance ratio), and mostly close: the
    // tail is edges blurred by warping and demosaicing, and a misregistered band fails here.
    const cv::Mat relative = (product_band - expected) / expected;
    // The signed mean lets errors to both sides cancel, so it shows a bias; a true 0.50 read as
    // 0.51 gives +0.02 and would fail if the whole band were like that. The median of the absolute
    // errors further down shows the usual size of an error whatever its sign.
    EXPECT_LT(std::abs(cv::mean(relative, usable)[0]), 0.01) << product.filename() << " band " << band;
    std::vector<double> errors;
    for (int row = 0; row < relative.rows; ++row) {
      for (int col = 0; col < relative.cols; ++col) {
        if (usable.at<std::uint8_t>(row, col)) errors.push_back(std::abs(relative.at<double>(row, col)));
      }
    }
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    EXPECT_LT(errors[errors.size() / 2], 0.03) << product.filename() << " band " << band;
  }
}

// The report's rows: product, camera, attempt and the matrix, read back.
struct ReportRow {
  std::string product, camera;
  int attempt = 0;
  // Kept as text because an empty field has a meaning of its own: there is no refinement to
  // report, which a number could not say.
  std::string correlation;
  cv::Matx33d matrix;
};

std::vector<ReportRow> ReadReport(const fs::path& file) {
  std::istringstream csv(testing::FileText(file));
  std::string line;
  // The header is dropped here; RealCaptureRun checks its wording. Of the 17 columns, 0 to 2 hold
  // product, camera and attempt, 6 the correlation, and 8 to 16 the matrix row by row.
  std::getline(csv, line);
  std::vector<ReportRow> rows;
  while (std::getline(csv, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    if (fields.size() != 17) ADD_FAILURE() << line;
    // ASSERT macros cannot be used in a function that returns a value, so a malformed line is
    // reported and reading then stops. The rows come back short, and the callers' count check
    // fails as well.
    if (fields.size() != 17) break;
    ReportRow& row = rows.emplace_back();
    row.product = fields[0];
    row.camera = fields[1];
    row.attempt = std::stoi(fields[2]);
    row.correlation = fields[6];
    for (int k = 0; k < 9; ++k) row.matrix.val[k] = std::stod(fields[8 + k]);
  }
  return rows;
}

// Both the JSON rows and Matx33d go row by row, so the nine values are passed in reading order.
// The group index counts the gray board as 0 where the flight has one.
cv::Matx33d TrueMatrix(const Json& truth, int group, int slot) {
  const Json& h = truth["groups"][group]["cameras"][slot]["camera_to_grid"];
  return {h[0][0], h[0][1], h[0][2], h[1][0], h[1][1], h[1][2], h[2][0], h[2][1], h[2][2]};
}

// Exact mode: features for every camera of the ordinary groups; the featureless gray board is refused by
// the area refinement too and keeps the defaults, as the error log says.
TEST_F(RadianceRunTest, ReportsHowEachCameraWasRegistered) {
  const std::vector<ReportRow> rows = ReadReport(Radiance() / "registration.csv");
  ASSERT_EQ(rows.size(), 12u);
  const Json truth = Truth();
  const char* products[] = {"RZ300_0001_(greyboard)_Multi.tif", "RZ300_0001_Multi.tif", "RZ300_0002_Multi.tif"};
  const int slots[] = {0, 2, 3, 4};
  // Rows come product by product with four cameras each: row 6 is group 1 and slots[2], which is
  // camera slot 3. Slot 1 is missing from the list because the 761 nm camera is the grid the
  // others are registered to and has no matrix to report.
  for (int i = 0; i < 12; ++i) {
    const ReportRow& row = rows[i];
    const int group = i / 4, slot = slots[i % 4];
    SCOPED_TRACE(row.product + " " + row.camera);
    EXPECT_EQ(row.product, products[group]);
    EXPECT_EQ(row.camera, kCameraSlots[slot].band_suffix);
    if (group == 0) {
      EXPECT_EQ(row.attempt, 0);
      EXPECT_FALSE(row.correlation.empty()) << "the refinement ran and was refused";
      // Compared exactly after a trip through text, so the report must print enough digits to give
      // the same doubles back.
      EXPECT_EQ(row.matrix, DefaultSlotMatrices()[slot]);
    } else {
      EXPECT_EQ(row.attempt, 1);
      EXPECT_TRUE(row.correlation.empty());
      EXPECT_LT(MeanGridDistancePx(row.matrix, TrueMatrix(truth, group, slot)), 0.3);
    }
  }
}

// A radiance run's page has the sections of what it made and says of the others why they are empty.
TEST_F(RadianceRunTest, ReportPageShowsTheSectionsOfARadianceRun) {
  const std::string page = testing::FileText(Out() / kReportPageName);
  for (const char* text : {"No irradiance workbook", "No panels", "No SIF images.", "From the radiance products.",
                           "<figcaption>RZ300_0001_(greyboard)</figcaption>", "<figcaption>RZ300_0002</figcaption>",
                           "<td>fallback matrix</td>", "<td>completed</td>"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // registration.csv is read by its header: a column added before the others changes nothing. A file
  // that cannot be read is named on the page, which shows the rest.
  const std::size_t worst = page.find("Worst residual: ");
  ASSERT_NE(worst, std::string::npos);
  const fs::path other = Out().parent_path() / "extra-column";
  fs::create_directories(other / kRadianceFolderName);
  std::istringstream csv(testing::FileText(Radiance() / "registration.csv"));
  std::string widened;
  for (std::string line; std::getline(csv, line);)
    widened += (widened.empty() ? "registration_try," : "a,") + line + "\n";
  WriteWholeFile(other / kRadianceFolderName / "registration.csv", widened);
  WriteWholeFile(other / kRadianceFolderName / "RZ300_0009_Multi.tif", "not a product");
  WriteWholeFile(other / "DIS太阳入射辐照度.xls", "not a workbook");
  const std::string again = ReportPage(other);
  EXPECT_NE(again.find(page.substr(worst, page.find('<', worst) - worst)), std::string::npos);
  EXPECT_NE(again.find("DIS太阳入射辐照度.xls: not a workbook this program can read"), std::string::npos);
  EXPECT_NE(again.find("RZ300_0009_Multi.tif"), std::string::npos);
}

// Fast mode on the same flight: features once a camera has nothing registered to refine (the gray board
// gives none), the refinement of the previous matrix after that; the same products otherwise.
TEST_F(RadianceRunTest, FastModeRefinesThePreviousMatrix) {
  const fs::path out = folder_->path() / "fast";
  RunSettings settings = SettingsFor(Flight() / "raw", out, 5);
  settings.registration_mode = RegistrationMode::kFast;
  RecordingReport report;
  ASSERT_EQ(start_cal(settings, report, TestDeployment), RunOutcome::kCompleted);
  EXPECT_EQ(FilesIn(out / kRadianceFolderName), FilesIn(Radiance()));
  EXPECT_EQ(testing::FileText(out / kRadianceFolderName / "error.log").size(),
            testing::FileText(Radiance() / "error.log").size());
  const std::vector<ReportRow> rows = ReadReport(out / kRadianceFolderName / "registration.csv");
  ASSERT_EQ(rows.size(), 12u);
  const Json truth = Truth();
  const int slots[] = {0, 2, 3, 4};
  for (int i = 4; i < 12; ++i) {
    const int group = i / 4, slot = slots[i % 4];
    SCOPED_TRACE(rows[i].product + " " + rows[i].camera);
    EXPECT_EQ(rows[i].attempt, group == 1 ? 1 : 3);
    EXPECT_LT(MeanGridDistancePx(rows[i].matrix, TrueMatrix(truth, group, slot)), 0.3);
  }
  const std::vector<cv::Mat> exact = ReadGeoTiffBands(Radiance() / "RZ300_0002_Multi.tif", CV_32F);
  const std::vector<cv::Mat> fast = ReadGeoTiffBands(out / kRadianceFolderName / "RZ300_0002_Multi.tif", CV_32F);
  ASSERT_EQ(fast.size(), exact.size());
  EXPECT_EQ(cv::norm(fast[5], exact[5], cv::NORM_INF), 0) << "the 761 nm band is never warped";
}

TEST_F(RadianceRunTest, ProductsHoldTheEightBandsInOrderOnTheReferenceGrid) {
  const fs::path product = Radiance() / "RZ300_0002_Multi.tif";
  EXPECT_THAT(GeoTiffBandDescriptions(product),
              ElementsAre("450nm", "555nm", "660nm", "720nm", "750nm", "761nm", "778nm", "840nm"));
  ExpectBandsMatchTruth(product, Truth()["groups"][2], options_);
}

TEST_F(RadianceRunTest, ProductsCarryTheMetadataOfTheir761nmImage) {
  const std::map<std::string, std::string> tags = ReadTags(Radiance() / "RZ300_0002_Multi.tif");
  const std::map<std::string, std::string> raw = ReadTags(Flight() / "raw" / "RZ300_0002_761nm.tif");
  const Json group = Truth()["groups"][2];
  EXPECT_EQ(tags.at("IFD0:Model"), "RZ300-MULTI");
  EXPECT_EQ(tags.at("IFD0:ImageDescription"), "central_wavelength:450nm,555nm,660nm,720nm,750nm,761nm,778nm,840nm");
  for (const char* copied :
       {"IFD0:Make", "IFD0:Software", "IFD0:Orientation", "ExifIFD:ExposureTime", "ExifIFD:FNumber", "ExifIFD:ISOSpeed",
        "ExifIFD:ExifVersion", "ExifIFD:DateTimeOriginal", "ExifIFD:MeteringMode", "ExifIFD:FocalLength",
        "ExifIFD:ExposureMode", "ExifIFD:FocalLengthIn35mmFormat", "GPS:GPSLatitudeRef", "GPS:GPSLongitudeRef",
        "GPS:GPSAltitudeRef", "GPS:GPSAltitude"}) {
    ASSERT_TRUE(tags.count(copied)) << copied << " missing";
    EXPECT_EQ(tags.at(copied), raw.at(copied)) << copied;
  }
  EXPECT_NEAR(std::stod(tags.at("GPS:GPSLatitude")), group["latitude_deg"].get<double>(), 1e-6);
  EXPECT_NEAR(std::stod(tags.at("GPS:GPSLongitude")), group["longitude_deg"].get<double>(), 1e-6);
  EXPECT_NEAR(std::stod(tags.at("XMP-DLS:Yaw")), group["dls"]["yaw_deg"].get<double>(), 1e-6);
  EXPECT_NEAR(std::stod(tags.at("XMP-DLS:Roll")), group["dls"]["roll_deg"].get<double>(), 1e-6);
  EXPECT_EQ(tags.at("XMP-DLS:STD"), options_.camera_std);
  EXPECT_FALSE(tags.at("XMP-DLS:Serial").empty());
}

TEST_F(RadianceRunTest, ReflectanceFromProductsIsUnclippedAndCarriesTheTags) {
  // This folder lies inside the shared output, whose listing
  // LeavesOneProductPerGroupAndTheSideFiles compares name by name, so that test has to come first;
  // GoogleTest runs them in the order they are written unless told to shuffle.
  const fs::path reflectance = Out() / "from-products";
  // Band 5 has its own gray_L and band 7 its own gray_f, so values applied to the wrong band show.
  // A stored 32768, about 0.5, becomes 2.25 in band 0 (0.5 / 0.2 * 0.9), 4.5 in band 5 and 1.125
  // in band 7.
  const std::vector<double> gray_L = {0.2, 0.2, 0.2, 0.2, 0.2, 0.1, 0.2, 0.2};
  const std::vector<double> gray_f = {0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.45};
  RecordingReport report;
  {
    ExifToolSession session(TestDeployment().paths.executable, TestDeployment().paths.config);
    cal_Image_F(Radiance(), reflectance, 5, gray_L, gray_f, session, report);
  }
  EXPECT_THAT(FilesIn(reflectance),
              ElementsAre("RZ300_0001_(greyboard)_Multi.tif", "RZ300_0001_Multi.tif", "RZ300_0002_Multi.tif"));
  EXPECT_THAT(report.progress, ElementsAre(DoubleNear(100.0 / 3, 1e-9), DoubleNear(200.0 / 3, 1e-9), 100));

  const fs::path name = "RZ300_0002_Multi.tif";
  const std::vector<cv::Mat> radiance = ReadGeoTiffBands(Radiance() / name, CV_16U);
  const std::vector<cv::Mat> result = ReadGeoTiffBands(reflectance / name, CV_32F);
  ASSERT_EQ(result.size(), 8u);
  double largest = 0;
  for (int band = 0; band < 8; ++band) {
    cv::Mat expected;
    radiance[band].convertTo(expected, CV_32F);
    expected = expected / 65535.0f / static_cast<float>(gray_L[band]) * static_cast<float>(gray_f[band]);
    EXPECT_LT(cv::norm(result[band], expected, cv::NORM_INF), 1e-6) << band;
    // Pixels that a warp left empty are 0 in the radiance product and must not turn into a
    // reflectance, whatever factors the band has.
    const cv::Mat zeros = radiance[band] == 0;
    EXPECT_EQ(cv::countNonZero((result[band] != 0) & zeros), 0) << "0 stays 0";
    double maximum = 0;
    cv::minMaxLoc(result[band], nullptr, &maximum);
    largest = std::max(largest, maximum);
  }
  EXPECT_GT(largest, 1) << "reflectance from products is not clipped";

  const std::map<std::string, std::string> copied = ReadTags(reflectance / name);
  const std::map<std::string, std::string> source = ReadTags(Radiance() / name);
  for (const char* tag : {"IFD0:Model", "IFD0:ImageDescription", "GPS:GPSLatitude", "ExifIFD:ExposureTime",
                          "XMP-DLS:Yaw", "XMP-DLS:RelativeAltitude", "XMP-DLS:Serial", "XMP-DLS:STD"}) {
    ASSERT_TRUE(copied.count(tag)) << tag << " not copied";
    EXPECT_EQ(copied.at(tag), source.at(tag)) << tag;
  }
}

// A run refused at its checks touches nothing but has made ExifTool ready.
TEST(RunChecks, MissingPathsAreRefusedBeforeAnythingIsTouched) {
  for (const int missing : {0, 1, 2}) {
    RunSettings settings;
    settings.tif_input_path = "/in";
    settings.tif_output_path = "/out";
    settings.NU_input_path = "/in/RZ300_NU.bin";
    (missing == 0 ? settings.tif_input_path : missing == 1 ? settings.tif_output_path : settings.NU_input_path).reset();
    RecordingReport report;
    int deployments = 0;
    const RunOutcome outcome = start_cal(settings, report, [&] {
      ++deployments;
      return TestDeployment();
    });
    EXPECT_EQ(outcome, RunOutcome::kRefused);
    const char* what[] = {"input folder", "output folder", "NU matrix file"};
    EXPECT_THAT(report.warnings, ElementsAre(std::string("影像文件路径未输入！\nnot chosen: ") + what[missing]));
    // The pane keeps the reason once the box is gone.
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_THAT(report.lines[0],
                ::testing::StartsWith(std::string("-> 影像文件路径未输入！ not chosen: ") + what[missing]));
    EXPECT_TRUE(report.controls.empty());
    EXPECT_EQ(deployments, 1);
  }
}

// The operator hears of every problem of the settings at once: one box holding them all, a line for each.
TEST(RunChecks, EveryProblemOfTheSettingsIsToldAtOnce) {
  RunSettings settings;
  settings.tif_input_path = "/in\nflight";
  settings.image_type = InputType::kRadianceProducts;
  settings.radiation_f = true;
  settings.shard = ShardSpec{1, 2};
  RecordingReport report;
  const auto no_exiftool = []() -> ExifToolDeployment { throw std::runtime_error("not found"); };
  EXPECT_EQ(start_cal(settings, report, no_exiftool), RunOutcome::kRefused);
  ASSERT_EQ(report.lines.size(), 4u) << ::testing::PrintToString(report.lines);
  EXPECT_THAT(report.lines[0],
              ::testing::StartsWith("-> 影像文件路径未输入！ not chosen: output folder, NU matrix file"));
  EXPECT_THAT(report.lines[1], ::testing::StartsWith("-> A run of radiance products cannot be divided into shards"));
  EXPECT_THAT(report.lines[2], ::testing::StartsWith("-> ExifTool: not found"));
  EXPECT_THAT(report.lines[3], ::testing::StartsWith("-> Folder path not usable"));
  ASSERT_EQ(report.warnings.size(), 1u);
  for (const char* problem : {"影像文件路径未输入！", "shards", "ExifTool: not found", "line break"}) {
    EXPECT_THAT(report.warnings[0], ::testing::HasSubstr(problem));
  }
  EXPECT_TRUE(report.controls.empty());
}

TEST(RunChecks, RadianceProductInputWithoutReflectanceWritesOnlyItsFrame) {
  testing::TempFolder folder;
  RunSettings settings;
  settings.tif_input_path = folder.path();
  settings.tif_output_path = folder / "out";
  settings.NU_input_path = folder / "RZ300_NU.bin";
  settings.image_type = InputType::kRadianceProducts;
  RecordingReport report;
  EXPECT_EQ(start_cal(settings, report, TestDeployment), RunOutcome::kCompleted);
  ASSERT_EQ(report.lines.size(), 2u);
  EXPECT_EQ(report.lines[1], "-> 数据处理已完成...");
  EXPECT_FALSE(fs::exists(folder / "out"));
}

// One small flight for the runs that go wrong on purpose, written once and copied for each test.
class RunFailureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!FindExifTool()) return;
    flight_ = new testing::TempFolder;
    FlightOptions options;
    options.groups = 2;
    options.seed = 5;
    WriteSyntheticFlight(flight_->path() / "flight", options);
  }
  static void TearDownTestSuite() { delete flight_; }
  void SetUp() override {
    if (!FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
    // Each test gets its own copy, since the tests overwrite images in it; the shared flight stays
    // as written. Without the recursive option the copy takes the files directly in the folder,
    // which is where the captures are.
    fs::copy(flight_->path() / "flight" / "raw", Raw());
  }
  fs::path Raw() const { return folder_ / "raw"; }
  fs::path Out() const { return folder_ / "out"; }

  static testing::TempFolder* flight_;
  testing::TempFolder folder_;
};

testing::TempFolder* RunFailureTest::flight_ = nullptr;

TEST_F(RunFailureTest, AFailedRegistrationIsLoggedAndTheLastGoodMatrixIsUsed) {
  // A featureless 750 nm image in the second group cannot register.
  RawCaptureDescription description = DefaultRawCaptureDescription(0);
  WriteRawCapture(Raw() / "RZ300_0002_750nm.tif", cv::Mat(1280, 1080, CV_16U, cv::Scalar(20000)), description);
  for (int run = 0; run < 2; ++run) {
    RecordingReport report;
    ASSERT_EQ(start_cal(SettingsFor(Raw(), Out(), 5), report, TestDeployment), RunOutcome::kCompleted)
        << ::testing::PrintToString(report.lines);
  }
  const std::string log = testing::FileText(Out() / kRadianceFolderName / "error.log");
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]  RZ300_0002_750nm配准精度过低!\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 2)
      << "one line per run, appended: " << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

  // Group 2 warps its flat 750 nm plane with group 1's registered matrix, not with the default one: the
  // zero border where the plane ends lies where group 1's does.
  const cv::Mat first = ReadGeoTiffBands(Out() / kRadianceFolderName / "RZ300_0001_Multi.tif", CV_16U)[4] == 0;
  const cv::Mat second = ReadGeoTiffBands(Out() / kRadianceFolderName / "RZ300_0002_Multi.tif", CV_16U)[4] == 0;
  const cv::Mat with_default =
      WarpToReference(cv::Mat(1280, 1080, CV_64F, cv::Scalar(0.5)), DefaultSlotMatrices()[0]) == 0;
  EXPECT_LT(cv::countNonZero(first != second), 50);
  EXPECT_GT(cv::countNonZero(second != with_default), 500);
}

// The unreadable image is a narrowband camera's: the 3-band product, which reads only those cameras, meets
// it as the 8-band one does.
TEST_F(RunFailureTest, AnUnreadableImageStopsTheRunWithALineNamingIt) {
  std::ofstream(Raw() / "RZ300_0002_778nm.tif", std::ios::binary | std::ios::trunc) << "not a tiff";
  RecordingReport report;
  EXPECT_EQ(start_cal(SettingsFor(Raw(), Out(), 3), report, TestDeployment), RunOutcome::kFailed);
  ASSERT_EQ(report.lines.size(), 3u) << ::testing::PrintToString(report.lines);
  EXPECT_THAT(report.lines[2], HasSubstr("-> 处理中止: "));
  EXPECT_THAT(report.lines[2], HasSubstr("RZ300_0002_778nm.tif"));
  EXPECT_THAT(report.controls, ElementsAre("disable", "enable")) << "the controls come back";
  EXPECT_THAT(FilesIn(Out() / kRadianceFolderName),
              ElementsAre("RZ300_0001_Multi.tif", "RZ300_NU.bin", "registration.csv"))
      << "the group that failed leaves no product, not even a temporary one";
  EXPECT_FALSE(fs::exists(Out() / "gps.txt"));
  // The report says how the products that were written were registered, and only those.
  const std::vector<ReportRow> rows = ReadReport(Out() / kRadianceFolderName / "registration.csv");
  ASSERT_EQ(rows.size(), 2u) << "750 nm and 778 nm";
  for (const ReportRow& row : rows) EXPECT_EQ(row.product, "RZ300_0001_Multi.tif");
}

TEST_F(RunFailureTest, ThreeBandRunsUseTheNarrowbandCamerasOnly) {
  // The Bayer images are unreadable: a 3-band run must never open them.
  for (const char* name : {"RZ300_0001_VNIR01.tif", "RZ300_0002_VNIR02.tif"}) {
    std::ofstream(Raw() / name, std::ios::binary | std::ios::trunc) << "not a tiff";
  }
  RecordingReport report;
  ASSERT_EQ(start_cal(SettingsFor(Raw(), Out(), 3), report, TestDeployment), RunOutcome::kCompleted)
      << ::testing::PrintToString(report.lines);
  const fs::path product = Out() / kRadianceFolderName / "RZ300_0001_Multi.tif";
  EXPECT_THAT(GeoTiffBandDescriptions(product), ElementsAre("750nm", "761nm", "778nm"));
  EXPECT_EQ(ReadTags(product).at("IFD0:ImageDescription"), "central_wavelength:750nm,761nm,778nm");
}

// Stuck pixels in every camera must not cost any camera its registration.
TEST(HotPixelRun, EveryCameraOfEveryGroupRegisters) {
  if (!FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  testing::TempFolder folder;
  FlightOptions options;
  options.groups = 2;
  options.seed = 3;
  options.hot_pixels = true;
  WriteSyntheticFlight(folder / "flight", options);
  RecordingReport report;
  ASSERT_EQ(start_cal(SettingsFor(folder / "flight" / "raw", folder / "out", 5), report, TestDeployment),
            RunOutcome::kCompleted)
      << ::testing::PrintToString(report.lines);
  EXPECT_FALSE(fs::exists(folder / "out" / kRadianceFolderName / "error.log"))
      << testing::FileText(folder / "out" / kRadianceFolderName / "error.log");
  const Json truth = Json::parse(std::ifstream(folder / "flight" / "truth.json"));
  for (int group = 0; group < 2; ++group) {
    const fs::path product = folder / "out" / kRadianceFolderName /
                             ProductName(truth["groups"][group]["cameras"][0]["file"].get<std::string>());
    const std::vector<cv::Mat> bands = ReadGeoTiffBands(product, CV_32F);
    for (int band = 0; band < 8; ++band) {
      const Misalignment residual = MeasureMisalignment(bands[band], bands[5]);
      ASSERT_TRUE(residual.median_shift_px) << product << " band " << band;
      EXPECT_LT(*residual.median_shift_px, 0.3) << product << " band " << band;
    }
    ExpectBandsMatchTruth(folder / "out" / kRadianceFolderName /
                              ProductName(truth["groups"][group]["cameras"][0]["file"].get<std::string>()),
                          truth["groups"][group], options);
  }
}

// On a grass field with every camera 60 px further off its default, features fail for all and the area
// refinement from the default is refused for the green camera VNIR01: the whole-frame shift search
// registers it, in both modes, and the other cameras keep what the refinement gave them.
class GrassFieldRun : public ::testing::TestWithParam<RegistrationMode> {};

TEST_P(GrassFieldRun, TheWholeFrameShiftRegistersTheGreenCamera) {
  if (!FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  testing::TempFolder folder;
  const FlightOptions options{
      .groups = 1, .seed = 3, .noise = true, .mounting_shift_px = 60, .scene = {.grass_field = true}};
  WriteSyntheticFlight(folder / "flight", options);
  RunSettings settings = SettingsFor(folder / "flight" / "raw", folder / "out", 5);
  settings.registration_mode = GetParam();
  RecordingReport report;
  ASSERT_EQ(start_cal(settings, report, TestDeployment), RunOutcome::kCompleted)
      << ::testing::PrintToString(report.lines);
  EXPECT_FALSE(fs::exists(folder / "out" / kRadianceFolderName / "error.log"));
  const Json truth = Json::parse(std::ifstream(folder / "flight" / "truth.json"));
  const std::vector<ReportRow> rows = ReadReport(folder / "out" / kRadianceFolderName / "registration.csv");
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int slot = i == 0 ? 0 : static_cast<int>(i) + 1;
    EXPECT_EQ(rows[i].attempt, slot == 3 ? 6 : 3) << rows[i].camera;
    EXPECT_LT(MeanGridDistancePx(rows[i].matrix, TrueMatrix(truth, 0, slot)), 0.5) << rows[i].camera;
  }
}

INSTANTIATE_TEST_SUITE_P(Registration, GrassFieldRun,
                         ::testing::Values(RegistrationMode::kExact, RegistrationMode::kFast),
                         [](const ::testing::TestParamInfo<RegistrationMode>& info) {
                           return info.param == RegistrationMode::kExact ? "Exact" : "Fast";
                         });

// A capture group made from a real capture of another rig keeps that rig's real misalignment between
// cameras; after the run every camera, whatever real band it sees, lies on the 761 nm band within half a
// pixel, judged on its band nearest 761 nm without any truth, and none falls back. Blue and red against
// near infrared give SIFT nothing to match; the area refinement has to find them.
struct RealCaptureCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // or underscores.
  std::string name;
  // With {5, 4, 5, 1, 2}, slots 3 and 4 see real bands 1 and 2. Slot 1, the reference, sees band 4
  // in every case below, so only the others vary.
  std::array<int, 5> source_bands;  // real band per camera slot
  // The slot whose feature fit lands 0.3 px or more off and is replaced by its own refinement; -1: none.
  int refined_fit_slot = -1;
};

class RealCaptureRun : public ::testing::TestWithParam<RealCaptureCase> {};

TEST_P(RealCaptureRun, EveryCameraLandsWithinHalfAPixel) {
  const fs::path scene = RZCAL_REAL_SCENE_DIR;
  if (!fs::is_regular_file(scene / "IMG_0001_1.tif")) GTEST_SKIP() << "no real capture in " << scene;
  if (!FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  testing::TempFolder folder;
  RealSceneOptions options;
  options.capture = "IMG_0001";
  options.source_bands = GetParam().source_bands;
  WriteRealScene(scene, folder / "group", options);
  RecordingReport report;
  ASSERT_EQ(start_cal(SettingsFor(folder / "group" / "raw", folder / "out", 5), report, TestDeployment),
            RunOutcome::kCompleted)
      << ::testing::PrintToString(report.lines);

  const fs::path radiance = folder / "out" / kRadianceFolderName;
  EXPECT_FALSE(fs::exists(radiance / "error.log")) << testing::FileText(radiance / "error.log");
  const std::vector<cv::Mat> bands = ReadGeoTiffBands(radiance / "RZ300_0001_Multi.tif", CV_32F);
  ASSERT_EQ(bands.size(), 8u);
  // The report: a header and one row per camera, in slot order, each registered.
  std::istringstream csv(testing::FileText(radiance / "registration.csv"));
  std::string line;
  std::getline(csv, line);
  EXPECT_THAT(line, ::testing::StartsWith("product,camera,attempt,matches,inliers,rms_reprojection_px,correlation,"
                                          "residual_px,h11,"));
  for (const int slot : {0, 2, 3, 4}) {
    const std::string camera(kCameraSlots[slot].band_suffix);
    SCOPED_TRACE(camera + " sees real band " + std::to_string(GetParam().source_bands[slot]));
    const int band = BandNearest761nm(slot, ProductKind::EightBand());
    const Misalignment residual = MeasureMisalignment(bands[band], bands[5]);
    ASSERT_TRUE(std::getline(csv, line));
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 17u) << line;
    std::cout << camera << " (real band " << GetParam().source_bands[slot] << "), band " << kBandWavelengths_nm[band]
              << " nm: attempt " << fields[2] << ", correlation '" << fields[6] << "', residual "
              << (residual.median_shift_px ? *residual.median_shift_px : -1) << " px over " << residual.accepted_tiles
              << " tiles (report: " << fields[7] << ")\n";
    EXPECT_EQ(fields[0], "RZ300_0001_Multi.tif");
    EXPECT_EQ(fields[1], camera);
    EXPECT_NE(fields[2], "0") << "fell back";
    if (slot == GetParam().refined_fit_slot) {
      EXPECT_EQ(fields[2], "4") << "the refined feature fit is kept";
    }
    ASSERT_TRUE(residual.median_shift_px);
    EXPECT_GE(residual.accepted_tiles, 8);
    EXPECT_LT(*residual.median_shift_px, 0.5);
    // The report's figure is the same measure on the unquantised bands.
    ASSERT_FALSE(fields[7].empty());
    EXPECT_NEAR(std::stod(fields[7]), *residual.median_shift_px, 0.05);
  }
  EXPECT_FALSE(std::getline(csv, line)) << line;
}

// The number after the bands is the slot expected to keep its refined fit: 2 is the 778 nm camera
// and 0 the 750 nm one, in each case the narrowband camera that sees real band 3. The first three
// cases leave it at -1 and accept any attempt but 0.
INSTANTIATE_TEST_SUITE_P(Registration, RealCaptureRun,
                         ::testing::Values(RealCaptureCase{"BlueAndGreenOnTheBayerCameras", {5, 4, 5, 1, 2}},
                                           RealCaptureCase{"RedAndBlueOnTheBayerCameras", {5, 4, 5, 3, 1}},
                                           RealCaptureCase{"GreenAndRedOnTheBayerCameras", {5, 4, 5, 2, 3}},
                                           // Bands of unlike contrast on the narrowband cameras: the red one's
                                           // feature fit lands 0.3 px or more off (778 nm: 0.66 px).
                                           RealCaptureCase{"GreenAndRedOnTheNarrowbandCameras", {2, 4, 3, 3, 1}, 2},
                                           RealCaptureCase{"RedAndGreenOnTheNarrowbandCameras", {3, 4, 2, 1, 2}, 0}),
                         [](const ::testing::TestParamInfo<RealCaptureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace rzcal
