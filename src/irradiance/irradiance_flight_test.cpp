// The irradiance stage on simulated flights: the sensor's readings, corrected for its tilt under a clear
// sky and taken as they are under cloud, calibrated over the reference panels, give back the irradiance
// the flight was made with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "irradiance/irradiance_stage.hpp"
#include "sim/flight.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"
#include "testing/xlrd_reader.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// The stage sends its sky verdicts to Console and its warnings and failures to Line; keeping the
// two lists apart lets a test demand that no warning came while verdicts did.
class ConsoleRecordingReport : public testing::RecordingReport {
 public:
  // The view may point into a temporary string of the caller, as it does for the sky verdicts, so
  // the text is copied before the call returns.
  void Console(std::string_view text) override { console.emplace_back(text); }
  std::vector<std::string> console;
};

// The workbook as xlrd reads it: both sheets, a header, one row per capture (panel group) with its name and
// one number per band, the capture rows exactly the irradiance calibrated with the measured panel radiance.
void ExpectWorkbookHolds(const fs::path& workbook, const IrradianceResult& result, ProductKind kind,
                         const std::vector<std::string>& captures) {
  // The ordered JSON type keeps the sheets in the order they are read; the plain type sorts its
  // keys, and the check on the names' order would then prove nothing.
  const std::optional<nlohmann::ordered_json> book = testing::ReadWorkbookWithXlrd(workbook);
  // GTEST_SKIP returns from this helper alone, though it marks the whole test as skipped; what the
  // caller checks after the call still runs.
  if (!book) GTEST_SKIP() << "no python3 with xlrd (Debian package python3-xlrd): the workbook's cells are not checked";
  std::vector<std::string> names;
  for (const auto& [name, rows] : book->items()) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("地物", "灰板"));
  Json header = {"name"};
  for (const std::string& band : kind.BandNames()) header.push_back(band);
  // Converting the ordered value to the plain type makes a temporary copy, which the const
  // reference keeps alive to the end of the function.
  const Json& ground = (*book)["地物"];
  // Fatal, as the loop below indexes one row per capture after the header.
  ASSERT_EQ(ground.size(), captures.size() + 1);
  EXPECT_EQ(ground[0], header);
  for (std::size_t g = 0; g < captures.size(); ++g) {
    ASSERT_EQ(ground[g + 1].size(), header.size()) << g;
    EXPECT_EQ(ground[g + 1][0], captures[g]);
    // Column 0 holds the name, so band b sits in column b + 1. The numbers are compared without
    // tolerance, as the workbook must give back the very doubles it was handed.
    for (int b = 0; b < kind.band_count(); ++b)
      EXPECT_EQ(ground[g + 1][b + 1].get<double>(), result.E_all_nocorrect[b][g]);
  }
  const Json& panels = (*book)["灰板"];
  ASSERT_EQ(panels.size(), result.panel_E_nocorrect.size() + 1);
  EXPECT_EQ(panels[0], header);
  EXPECT_EQ(panels[1][0], "RZ300_9001");
  for (int b = 0; b < kind.band_count(); ++b) EXPECT_EQ(panels[1][b + 1].get<double>(), result.panel_E_nocorrect[0][b]);
}

// The prefix is part of the expected name because the stage cuts only the last ten characters off
// a file name: RZ300_0002_778nm.tif would leave RZ300_0002.
std::vector<std::string> Captures(const Json& truth) {
  std::vector<std::string> names;
  for (const Json& group : truth["groups"]) names.push_back("RZ300_" + group["capture"].get<std::string>());
  return names;
}

struct FlightRun {
  Json truth;
  // Empty when the stage stopped, so it is asserted before any series is read.
  std::optional<IrradianceResult> result;
  ConsoleRecordingReport report;
};

// Runs the stage on a flight with a ground panel group, handing it the panel's true radiance.
void RunOnFlight(const fs::path& folder, const FlightOptions& options, FlightRun& run) {
  WriteSyntheticFlight(folder / "flight", options);
  run.truth = Json::parse(std::ifstream(folder / "flight" / "truth.json"));
  const Json session = Json::parse(std::ifstream(folder / "flight" / "session.json"));
  std::vector<fs::path> gray_path;
  for (const Json& image : session["ground_panel_images"])
    gray_path.push_back(folder / "flight" / image.get<std::string>());
  const ProductKind kind = options.bands == 8 ? ProductKind::EightBand() : ProductKind::ThreeBand();
  // Only the first panel level is used, which suits flights made with levels = 1; the single
  // radiance row handed on below stands for a single panel group.
  const Json& panel = run.truth["panels"]["ground"]["levels"][0];
  std::vector<double> radiance, reflectance;
  for (int b = 0; b < 8; ++b) {
    // The truth lists eight bands. A three-band run keeps indices 4, 5 and 6, which become its
    // bands 0, 1 and 2, so the panel values stay aligned with the readings.
    if (kind.band_count() == 3 && (b < 4 || b > 6)) continue;
    radiance.push_back(panel["true_radiance"][b]);
    reflectance.push_back(panel["reflectance"][b]);
  }
  // The same radiance goes in as the corrected and as the measured one, so both calibrations get
  // the same factors and E_all differs from E_all_nocorrect only by its narrowing to float.
  run.result = cal_DIS(folder / "flight" / "raw", folder / "out", kind, gray_path, {radiance}, {radiance}, reflectance,
                       run.report);
}

// Along a line the smoothing (with its end fills) gives every capture about the line's level, while the
// simulated light drifts by a percent or two; the line's mean is what must come back.
TEST(IrradianceFlight, FlightLinesGiveBackTheTrueIrradianceUnderClearAndCloudySkies) {
  testing::TempFolder folder;
  fs::create_directories(folder / "out");
  FlightOptions options;
  options.metadata_only = true;  // the stage reads the images' metadata alone
  options.groups = 16;           // lines of six joined by turns of two: flight lines 0-5 and 9-13
  options.captures_per_line = 6;
  options.clouds = true;  // the second line under overcast light
  options.ground_panels = true;
  options.levels = 1;
  options.seed = 3;
  FlightRun run;
  RunOnFlight(folder.path(), options, run);
  ASSERT_TRUE(run.result) << ::testing::PrintToString(run.report.lines);
  // Verdicts go to the console, so an empty list means that no gain warning, failed track fit or
  // stop was reported.
  EXPECT_TRUE(run.report.lines.empty()) << ::testing::PrintToString(run.report.lines);
  EXPECT_EQ(run.report.console.size(), 2u) << "one verdict per line of the first pair";

  const Json& groups = run.truth["groups"];
  // Fatal, as a flight without lines would let the loop below pass without a single comparison.
  ASSERT_EQ(run.truth["flight_lines"].size(), 2u);
  for (const Json& line : run.truth["flight_lines"]) {
    for (int b = 0; b < 8; ++b) {
      // Both sums run over the same captures, so comparing them within 1 % of the truth is the
      // same as comparing the line's means.
      double found = 0, truth = 0;
      for (const Json& index : line) {
        found += run.result->E_all[b][index.get<int>()];
        truth += groups[index.get<int>()]["level_irradiance"][b].get<double>();
      }
      EXPECT_NEAR(found, truth, 0.01 * truth)
          << "line " << line.dump() << " band " << b << " under a " << groups[line[0].get<int>()]["sky"] << " sky";
    }
  }
  ExpectWorkbookHolds(folder / "out" / kIrradianceWorkbookName, *run.result, ProductKind::EightBand(),
                      Captures(run.truth));
}

TEST(IrradianceFlight, OverExposedCapturesKeepTheirGainsAndAThreeBandRunReadsTheNarrowbandCameras) {
  testing::TempFolder folder;
  fs::create_directories(folder / "out");
  FlightOptions options;
  options.metadata_only = true;  // the stage reads the images' metadata alone
  options.groups = 6;
  options.bands = 3;
  options.bad_gains = true;  // captures 3 and 6 report gains 0 and 2, the ground panel 2
  options.ground_panels = true;
  options.levels = 1;
  FlightRun run;
  RunOnFlight(folder.path(), options, run);
  ASSERT_TRUE(run.result);
  // The gains come out as read, counted from 0: capture 3 is element 2 with gain 0, capture 6 is
  // element 5 with gain 2.
  EXPECT_THAT(run.result->Gain_dls_all, ElementsAre(1, 1, 0, 1, 1, 2));
  // The flight's own bad gains cause no line; the one warning comes from the ground panel's gain
  // 2, and the stage still gives a result after it.
  EXPECT_THAT(run.report.lines, ElementsAre("-> 灰板DIS辐照度存在响应过曝风险！"));
  ASSERT_EQ(run.result->E_all.size(), 3u);
  ExpectWorkbookHolds(folder / "out" / kIrradianceWorkbookName, *run.result, ProductKind::ThreeBand(),
                      Captures(run.truth));
  // Band 1 of the three-band product is index 5 in the truth's list of eight.
  EXPECT_NEAR(run.result->E_all[1][0], run.truth["groups"][0]["level_irradiance"][5].get<double>(),
              0.01 * run.truth["groups"][0]["level_irradiance"][5].get<double>());
}

TEST(IrradianceFlight, AMisfiledCaptureGroupStopsTheStageWithoutAWorkbook) {
  testing::TempFolder folder;
  fs::create_directories(folder / "out");
  FlightOptions options;
  options.metadata_only = true;  // the stage reads the images' metadata alone
  options.groups = 2;
  options.ground_panels = true;
  options.levels = 1;
  WriteSyntheticFlight(folder / "flight", options);
  // Its readings would land in the wrong bands.
  fs::remove(folder / "flight" / "raw" / "RZ300_0002_778nm.tif");
  testing::RecordingReport report;
  // The panel arguments can stay empty: a group is checked just before it is read, and the stop
  // comes before any panel image is opened or any calibration starts.
  const std::optional<IrradianceResult> result =
      cal_DIS(folder / "flight" / "raw", folder / "out", ProductKind::EightBand(), {}, {}, {}, {}, report);
  EXPECT_FALSE(result);
  // Only the text up to the capture's name is matched, whatever detail follows it, but it must be
  // the one line reported.
  EXPECT_THAT(report.lines, ElementsAre(HasSubstr("-> 捕获组相机影像缺失或错位: RZ300_0002")));
  // The workbook is written after the calibration has succeeded, so a stop during reading must
  // leave none behind.
  EXPECT_FALSE(fs::exists(folder / "out" / kIrradianceWorkbookName));
}

// Every MAT-file of a folder as scipy reads it: {file: {variable: {"shape", "dtype", "values" (row-major)}}}.
std::optional<Json> ReadMatFilesWithScipy(const fs::path& folder) {
  // loadmat adds entries such as __header__ to the variables, which the script drops. ravel with
  // order C flattens row by row however the array lies in memory, so element [r][c] is at r *
  // columns + c.
  static const char* kScript = R"(import json, os, sys
import scipy.io
out = {}
for name in sorted(os.listdir(sys.argv[1])):
    if name.endswith(".mat"):
        data = scipy.io.loadmat(os.path.join(sys.argv[1], name))
        out[name] = {k: {"shape": list(v.shape), "dtype": str(v.dtype), "values": v.ravel(order="C").tolist()}
                     for k, v in data.items() if not k.startswith("__")}
json.dump(out, sys.stdout, ensure_ascii=False)
)";
  static const std::optional<std::string> python = testing::PythonWithModule("scipy.io");
  if (!python) return std::nullopt;
  testing::TempFolder scratch;
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before the interpreter starts.
  std::ofstream(scratch / "dump.py") << kScript;
  // A non-zero exit gives nullopt just as a missing scipy does, and the caller then leaves the
  // dumps unchecked.
  if (testing::RunProgram({*python, (scratch / "dump.py").string(), folder.string()}, scratch / "out.json") != 0) {
    return std::nullopt;
  }
  return Json::parse(std::ifstream(scratch / "out.json"));
}

// Diagnostic mode on a flight whose sensor asks for headings from the track: the extra sheets, the ten
// dumps with their shapes and element types, the six charts; with the mode off, none of it.
TEST(IrradianceFlight, DiagnosticModeLeavesSheetsDumpsAndCharts) {
  testing::TempFolder folder;
  FlightOptions options;
  options.metadata_only = true;  // the stage reads the images' metadata alone
  options.groups = 12;           // more than 10: headings from the track
  options.captures_per_line = 5;
  // The stage compares this text exactly; together with enough groups it turns on the headings
  // from the track.
  options.camera_std = "bas";
  options.ground_panels = true;
  options.levels = 1;
  options.seed = 4;
  WriteSyntheticFlight(folder / "flight", options);
  const Json truth = Json::parse(std::ifstream(folder / "flight" / "truth.json"));
  const Json session = Json::parse(std::ifstream(folder / "flight" / "session.json"));
  std::vector<fs::path> gray_path;
  for (const Json& image : session["ground_panel_images"])
    gray_path.push_back(folder / "flight" / image.get<std::string>());
  std::vector<double> radiance, reflectance;
  for (int b = 0; b < 8; ++b) {
    radiance.push_back(truth["panels"]["ground"]["levels"][0]["true_radiance"][b]);
    reflectance.push_back(truth["panels"]["ground"]["levels"][0]["reflectance"][b]);
  }
  testing::RecordingReport report;
  const std::optional<IrradianceResult> result =
      cal_DIS(folder / "flight" / "raw", folder / "out", ProductKind::EightBand(), gray_path, {radiance}, {radiance},
              reflectance, report, /*diagnostic=*/true);
  ASSERT_TRUE(result) << ::testing::PrintToString(report.lines);
  const std::optional<IrradianceResult> plain =
      cal_DIS(folder / "flight" / "raw", folder / "plain", ProductKind::EightBand(), gray_path, {radiance}, {radiance},
              reflectance, report);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->E_all, result->E_all) << "the trail changes nothing";
  EXPECT_FALSE(fs::exists(folder / "plain" / "Figure"));

  const fs::path figures = folder / "out" / "Figure";
  // Each row gives a chart's width and height in inches and its dots per inch. The first, 10 by 4
  // at 300, may be at most 3000 by 1200 pixels and must be wider than 1500; the exact size is left
  // open.
  for (const auto& [png, width_in, height_in, dpi] : {std::tuple{"校正前DLS姿态角.png", 10, 4, 300},
                                                      {"反演方位角.png", 15, 10, 200},
                                                      {"校正前DIS辐照度.png", 10, 3, 200},
                                                      {"校正后DIS辐照度.png", 10, 3, 200},
                                                      {"DIS平面法线夹角.png", 10, 3, 200},
                                                      {"天气判断后DIS辐照度.png", 10, 3, 200}}) {
    // imread returns an empty matrix, without throwing, for a file that is absent or cannot be
    // decoded.
    const cv::Mat image = cv::imread((figures / png).string());
    ASSERT_FALSE(image.empty()) << png;
    EXPECT_LE(image.cols, width_in * dpi) << png;
    EXPECT_LE(image.rows, height_in * dpi) << png;
    EXPECT_GT(image.cols, width_in * dpi / 2) << png;
  }

  const std::optional<nlohmann::ordered_json> book =
      testing::ReadWorkbookWithXlrd(folder / "out" / kIrradianceWorkbookName);
  // Without xlrd only the sheet checks are passed over; the MAT-files further down are still read.
  if (book) {
    std::vector<std::string> names;
    for (const auto& [name, rows] : book->items()) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("地物", "灰板", "xmp信息", "航线信息", "灰板信息"));
    const auto& xmp = (*book)["xmp信息"];
    // The first header cell is empty and twelve columns of attitude, position, time and gain
    // follow, so the readings fill columns 13 to 20.
    EXPECT_EQ(xmp[0], Json::parse(R"([null, "Yaw", "Pitch", "Roll", "Lon", "Lat", "Year", "Month", "Day", "Hour",
        "Min", "Sec", "Gain", "DIS450", "DIS555", "DIS660", "DIS720", "DIS750", "DIS761", "DIS778", "DIS840"])"));
    EXPECT_EQ(xmp.size(), truth["groups"].size() + 1);
    const auto& lines = (*book)["航线信息"];
    ASSERT_EQ(lines.size(), truth["flight_lines"].size() + 1);
    for (std::size_t k = 0; k < truth["flight_lines"].size(); ++k) {
      const Json& line = truth["flight_lines"][k];
      // Captures count from 1 in this sheet: a line over captures 0 to 4 is written as an empty
      // cell, 1 and 5.
      EXPECT_EQ(lines[k + 1], Json::array({nullptr, line.front().get<int>() + 1, line.back().get<int>() + 1}));
    }
    const auto& panels = (*book)["灰板信息"];
    ASSERT_EQ(panels.size(), 2u);
    // The panel sheet has DIS750 in column 13 where the xmp sheet has DIS450, so a band's column
    // does not carry over from one to the other. The radiances start at column 21.
    EXPECT_EQ(panels[0][13], "DIS750");
    EXPECT_EQ(panels[0][21], "L450");
    EXPECT_EQ(panels[1][21].get<double>(), radiance[0]);
  }

  const std::optional<Json> dumps = ReadMatFilesWithScipy(figures);
  if (!dumps) {
    std::cerr << "no python3 with scipy: the MAT-files are not read back\n";
    return;
  }
  const int groups = static_cast<int>(truth["groups"].size());
  // File, variable, rows, columns and element type. Variable names repeat across files, so a dump
  // is told apart by its file name. Only the calibrated irradiance is single precision.
  const std::vector<std::tuple<const char*, const char*, int, int, const char*>> expected = {
      {"DIS_all.mat", "DIS_all", 8, groups, "float64"},
      {"xml_data_all.mat", "xml_data_all", 11, groups, "float64"},
      {"xml_data_all_姿态角校正后.mat", "xml_data_all", 11, groups, "float64"},
      {"DIS_all_姿态角校正后.mat", "DIS_all", 8, groups, "float64"},
      {"DIS_all_姿态角未校正.mat", "DIS_all_0", 8, groups, "float64"},
      {"DIS_all_天气判断后.mat", "DIS_all", 8, groups, "float64"},
      {"DIS_all_gray_all.mat", "DIS_all_gray_all", 1, 8, "float64"},
      {"gray_E_all.mat", "gray_E_all", 1, 8, "float64"},
      {"correct_para_all.mat", "correct_para_all", 1, 8, "float64"},
      {"E_all.mat", "E_all", 8, groups, "float32"}};
  // Equal counts, with each expected file found below, mean that no further MAT-file was written.
  EXPECT_EQ(dumps->size(), expected.size());
  for (const auto& [file, variable, rows, cols, dtype] : expected) {
    // Fatal, as indexing a const JSON object with a key it lacks is undefined behaviour.
    ASSERT_TRUE(dumps->contains(file)) << file;
    const Json& matrix = (*dumps)[file][variable];
    EXPECT_EQ(matrix["shape"], Json::array({rows, cols})) << file;
    EXPECT_EQ(matrix["dtype"], dtype) << file;
  }
  const Json& e_all = (*dumps)["E_all.mat"]["E_all"]["values"];
  EXPECT_EQ(e_all[groups + 3].get<float>(), result->E_all[1][3]) << "row-major: band 1, group 3";
  EXPECT_EQ((*dumps)["xml_data_all.mat"]["xml_data_all"]["values"][5 * groups].get<double>(), 2026)
      << "row 5 is the year";
}

}  // namespace
}  // namespace rzcal
