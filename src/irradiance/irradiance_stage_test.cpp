/*
 * Drives CalibrateIrradiance and IrradianceDiagnostics with hand-made records, so no image or
 * workbook is read. Record makes one level capture, Records strings captures into a flight from
 * yaws and readings, and Panel supplies a panel group that turns a reading of 4 into 2 pi.
 * InReadings undoes that factor, so expected series can be written as plain sensor readings. Where
 * a test checks the report it compares the whole list, so an extra line or a changed order fails
 * it. The tests that touch the disk each work in a temporary folder of their own.
 */
#include "irradiance/irradiance_stage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <variant>

#include "irradiance/solar_geometry.hpp"
#include "testing/child_process.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingReport;

// Keeps console text in a list apart from the report's lines, so a test can check that a message
// went to one and not to the other.
class ConsoleRecordingReport : public RecordingReport {
 public:
  void Console(std::string_view text) override { console.emplace_back(text); }
  std::vector<std::string> console;
};

// A capture over one place at one time, level, reading `value` in every band.
DisRecord Record(double yaw, double value, int bands = 3) {
  DisRecord record;
  // Records share this name, so a message that names a capture cannot tell by itself which one is
  // meant; tests check the index in the result as well.
  record.name = "RZ300_0001";
  record.gain = 1;
  record.yaw = yaw;
  // Pitch and roll keep their default of 0, so the tilt correction leaves the reading as it is
  // unless a test sets them.
  record.longitude = 120.15;
  record.latitude = 30.25;
  // The hour is stored with the 8 already added, as DisRecord asks: 3 + 8 gives 11, so the time is
  // 11:30.
  record.time = {2026, 6, 1, 3 + 8, 30, 0};  // late morning, local time
  record.readings.assign(bands, value);
  return record;
}

// One panel group whose irradiance is 2 pi (radiance 1, reflectance 0.5) and whose reading is 4: every
// reading of 4 calibrates to 2 pi.
PanelIrradianceInput Panel(int bands = 3) {
  // Filled in member order: the panel records, the radiance without path radiance, the radiance as
  // measured, the reflectance. With both radiances 1, E is pi * 1 / 0.5 = 2 pi, and the factor is
  // 2 pi / 4 for the corrected and the uncorrected series alike.
  return {{Record(0, 4, bands)},
          {std::vector<double>(bands, 1.0)},
          {std::vector<double>(bands, 1.0)},
          std::vector<double>(bands, 0.5)};
}

std::vector<DisRecord> Records(const std::vector<double>& yaws, const std::vector<double>& values) {
  std::vector<DisRecord> records;
  // The yaws set the number of captures; values must be at least as long, since it is indexed
  // without a check.
  for (std::size_t g = 0; g < yaws.size(); ++g) records.push_back(Record(yaws[g], values[g]));
  return records;
}

// Band 0 of the calibrated series, in units of the panel's reading.
std::vector<double> InReadings(const IrradianceResult& result) {
  std::vector<double> values;
  // Divides by the panel's 2 pi and multiplies by its reading of 4, so an E of 2 pi comes back as
  // 4. Rounding to five decimals drops the error of the float series, which lets tests compare
  // whole vectors with ==.
  for (const float e : result.E_all[0]) values.push_back(std::round(e / (2 * std::numbers::pi) * 4 * 1e5) / 1e5);
  return values;
}

TEST(CalibrateIrradiance, LinesAreSmoothedTurnsFilledAndEverythingElseKept) {
  struct Case {
    const char* what;
    std::vector<double> yaws;
    std::vector<double> readings;
    std::vector<double> expected;
  };
  // In the last case the 60 is 15 times the readings after it, so inside that line it would be
  // left out as NaN. The expected 4 shows that the first capture at yaw 270 still counts with the
  // turn and takes the value of the line before, like the 50. In the middle case the mean is (1 +
  // 2 + 4 + 17/3 + 10) / 5 = 4.53333.
  const Case cases[] = {
      {"no flight line: nothing smoothed", {0, 90, 180, 270, 0}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {"one line of five, smoothed with the shrinking window and its end fills",
       {90, 90, 90, 90, 90},
       {1, 2, 3, 4, 10},
       // k + 1 is not below n: every value the mean of the smoothed series (1, 2, 4, 17/3, 10).
       {4.53333, 4.53333, 4.53333, 4.53333, 4.53333}},
      {"turn groups take the last value of the line before; groups before the first line keep theirs",
       {200, 90, 90, 90, 90, 90, 180, 270, 270, 270, 270, 270},
       {7, 4, 4, 4, 4, 4, 50, 60, 4, 4, 4, 4},
       {7, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
  };
  for (const Case& c : cases) {
    RecordingReport report;
    const std::optional<IrradianceResult> result =
        CalibrateIrradiance(Records(c.yaws, c.readings), "rzstd", Panel(), ProductKind::ThreeBand(), report);
    // ASSERT ends the test here on failure; the checks below dereference the result.
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(InReadings(*result), c.expected) << c.what;
    EXPECT_EQ(result->Gain_dls_all.size(), c.yaws.size()) << c.what;
  }
}

TEST(CalibrateIrradiance, FactorsComeFromThePanelsRadianceAndReading) {
  RecordingReport report;
  PanelIrradianceInput panel = Panel();
  // The two radiances now differ, so a mix-up of the corrected and uncorrected factors would show:
  // the first stays 2 pi / 4, the second becomes 3 pi / 4.
  panel.gray_L_all_nocorrect = {{1.5, 1.5, 1.5}};  // path radiance 0.5 added back
  const std::optional<IrradianceResult> result =
      CalibrateIrradiance(Records({0, 90, 180}, {4, 8, 2}), "rzstd", panel, ProductKind::ThreeBand(), report);
  ASSERT_TRUE(result);
  // Band 1 of capture 1 reads 8: 8 * 2 pi / 4 = 4 pi here, and 8 * 3 pi / 4 = 6 pi in the
  // uncorrected series. Three different yaws form no flight line, so no smoothing alters the
  // readings first.
  EXPECT_FLOAT_EQ(result->E_all[1][1], static_cast<float>(4 * std::numbers::pi));
  EXPECT_DOUBLE_EQ(result->E_all_nocorrect[1][1], 6 * std::numbers::pi);
  EXPECT_THAT(result->panel_E_nocorrect[0],
              ElementsAre(3 * std::numbers::pi, 3 * std::numbers::pi, 3 * std::numbers::pi));
  // The calibration covers the last tenth of the progress in three equal steps and must end on
  // exactly 100.
  EXPECT_THAT(report.progress, ElementsAre(90 + 10.0 / 3, 90 + 20.0 / 3, 100));
}

TEST(CalibrateIrradiance, TheFirstPairOfLinesTiesToTheEarlierCandidate) {
  // Level flight: corrected and uncorrected readings agree, so three candidates tie at 0 and the second
  // (line 0 not clear, line 1 clear) wins.
  ConsoleRecordingReport report;
  // Three lines of five captures, parted by single turn captures at yaw 180 and 0, all reading 4.
  const std::optional<IrradianceResult> result = CalibrateIrradiance(
      Records({90, 90, 90, 90, 90, 180, 270, 270, 270, 270, 270, 0, 90, 90, 90, 90, 90}, std::vector<double>(17, 4)),
      "rzstd", Panel(), ProductKind::ThreeBand(), report);
  ASSERT_TRUE(result);
  EXPECT_THAT(report.console, ElementsAre("-> 航线0非晴天！", "-> 航线1晴天！", "-> 航线2非晴天！"))
      << "later pairs need the corrected readings to join up better by the 0.2 margin";
  // The verdicts on the sky are console text and must not appear among the report's lines, which
  // other tests compare in full.
  EXPECT_TRUE(report.lines.empty());
}

TEST(CalibrateIrradiance, TiltedSensorsOfBasCamerasTakeTheTrackHeadingFromElevenGroups) {
  // A line flown east whose sensor reports north: with a pitched sensor the heading matters.
  const auto run = [](int groups, double lon_step, double lat_step) {
    std::vector<DisRecord> records;
    for (int g = 0; g < groups; ++g) {
      DisRecord record = Record(0, 4);
      record.pitch = 10;
      record.longitude += lon_step * g;
      record.latitude += lat_step * g;
      records.push_back(record);
    }
    RecordingReport report;
    const std::optional<IrradianceResult> result =
        CalibrateIrradiance(records, "bas", Panel(), ProductKind::ThreeBand(), report);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a lambda
    // that returns one; hence the fallback to 0.0 below.
    EXPECT_TRUE(result);
    return std::pair(result ? InReadings(*result)[5] : 0.0, report.lines);
  };
  // The expected reading, worked out independently of the stage: 4 times the cosine of the sun's
  // angle to a level sensor over the cosine of its angle to the sensor pitched by 10 degrees at
  // this yaw. Date and time must match those in Record. The position is that of the first capture;
  // the 2e-4 tolerance below absorbs the small shift along the track.
  const auto tilt = [](double yaw) {
    const DisRecord r = Record(yaw, 4);
    return std::round(4 *
                      std::cos(Sensor_Sun_Angle_Cal(0, 0, 0, r.longitude, r.latitude, 2026, 6, 1, 11, 30, 0) *
                               std::numbers::pi / 180) /
                      std::cos(Sensor_Sun_Angle_Cal(yaw, 10, 0, r.longitude, r.latitude, 2026, 6, 1, 11, 30, 0) *
                               std::numbers::pi / 180) *
                      1e5) /
           1e5;
  };
  // A guard for the checks below: headings 0 and 90 must differ by far more than their tolerance
  // of 2e-4, or either heading would pass.
  ASSERT_GT(std::abs(tilt(0) - tilt(90)), 0.01) << "the sun must make the heading matter";
  EXPECT_NEAR(run(10, 0.001, 0).first, tilt(0), 2e-4) << "ten groups keep the measured heading";
  EXPECT_NEAR(run(11, 0.001, 0).first, tilt(90), 2e-4) << "eleven take the track's";
  // North with a slight drift east: the bearing of that track, about half a degree.
  const double drift_deg =
      std::atan2(0.00001 * std::cos(30.25 * std::numbers::pi / 180), 0.001) * 180 / std::numbers::pi;
  EXPECT_NEAR(run(11, 0.00001, 0.001).first, tilt(drift_deg), 2e-4) << "north-south: end points from the latitudes";
  const auto [kept, lines] = run(11, 0, 0.001);
  EXPECT_NEAR(kept, tilt(0), 2e-4) << "one meridian fits no track: the measured heading stays";
  EXPECT_THAT(lines, ElementsAre(HasSubstr("航线0")));
}

TEST(CalibrateIrradiance, FailuresAndThePanelGainWarning) {
  struct Case {
    const char* what;
    std::vector<double> readings;
    double panel_gain;
    double panel_reading;
    double panel_year;
    std::vector<std::string> lines;
    bool succeeds;
  };
  // Captures that all read 0 give the two general lines and not one line per capture. The gain
  // warning does not stop the stage: in the last case it comes first and the check of the panel's
  // readings still follows. A panel whose bands all read 0 gets the message here, while a single
  // bad band is refused by image in the next test.
  const Case cases[] = {
      {"no reading at all", {0, 0, 0}, 1, 4, 2026, {"-> DIS辐照度响应异常！！", "-> 数据异常停止处理！"}, false},
      {"a panel without a time", {4, 4, 4}, 1, 4, 1970, {"-> 定标板图像经纬度与采集时间错误！"}, false},
      {"panel gain 2: warned and used", {4, 4, 4}, 2, 4, 2026, {"-> 灰板DIS辐照度存在响应过曝风险！"}, true},
      {"panel gain 0 and no panel reading",
       {4, 4, 4},
       0,
       0,
       2026,
       {"-> 灰板DIS辐照度存在响应过曝风险！", "-> 灰板DIS辐照度响应异常！！", "-> 数据异常停止处理！"},
       false},
  };
  for (const Case& c : cases) {
    PanelIrradianceInput panel = Panel();
    panel.panels[0].gain = c.panel_gain;
    panel.panels[0].readings.assign(3, c.panel_reading);
    // Only the year changes; 1970 alone is enough for the panel's time to be refused.
    panel.panels[0].time[0] = c.panel_year;
    RecordingReport report;
    const std::optional<IrradianceResult> result =
        CalibrateIrradiance(Records({0, 90, 180}, c.readings), "rzstd", panel, ProductKind::ThreeBand(), report);
    EXPECT_EQ(result.has_value(), c.succeeds) << c.what;
    EXPECT_EQ(report.lines, c.lines) << c.what;
  }
}

// A capture whose reading cannot be true is left out: NaN and the reason for it, a line naming it, and the
// other captures as if it had never been there. On a panel group the same reading stops the stage.
TEST(CalibrateIrradiance, ReadingsThatCannotBeTrueLeaveTheCaptureOutOrStopAtAPanel) {
  // Six captures on one heading, so that five remain once capture 2 is left out, as many as in the
  // comparison run.
  const std::vector<double> line = {90, 90, 90, 90, 90, 90};
  struct Case {
    const char* what;
    double reading;  // of capture 2, band 1
    const char* says;
  };
  // 400 passes the absolute limits, being above 0 and below 1e6, but is 100 times the line's
  // median of 4, where a factor of 10 is allowed. The other three fail the absolute limits
  // whatever the line reads.
  const Case cases[] = {
      {"zero", 0, "RZ300_0001 761nm: <DLS:RawMeasurement>: 0 is no reading the sun sensor gives"},
      {"negative", -3, "-3 is no reading the sun sensor gives (above 0, at most 1e+06)"},
      {"enormous", 1e300, "is no reading the sun sensor gives"},
      {"far from its line", 400, "400 is far outside the readings of its flight line (median 4)"},
  };
  RecordingReport clean_report;
  // The same flight with capture 2 taken out beforehand. The 5 makes the result depend on the
  // smoothing: with 4 everywhere, any window would give 4.
  std::vector<DisRecord> without = Records({90, 90, 90, 90, 90}, {4, 4, 5, 4, 4});
  const std::optional<IrradianceResult> clean =
      CalibrateIrradiance(without, "rzstd", Panel(), ProductKind::ThreeBand(), clean_report);
  ASSERT_TRUE(clean);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DisRecord> records = Records(line, {4, 4, 4, 5, 4, 4});
    records[2].readings[1] = c.reading;
    RecordingReport report;
    const std::optional<IrradianceResult> result =
        CalibrateIrradiance(records, "rzstd", Panel(), ProductKind::ThreeBand(), report);
    ASSERT_TRUE(result);
    EXPECT_THAT(report.lines, ElementsAre(AllOf(HasSubstr("-> RZ300_0001: no sun-sensor data, so no SIF image: "),
                                                HasSubstr(c.says))));
    EXPECT_THAT(result->missing[2], HasSubstr(c.says));
    // One bad band drops the capture in every band: the reading was spoiled in band 1, yet band 0
    // is NaN too.
    EXPECT_TRUE(std::isnan(result->E_all[1][2]) && std::isnan(result->E_all_nocorrect[0][2]));
    for (const std::size_t g : {0u, 1u, 3u, 4u, 5u}) EXPECT_TRUE(result->missing[g].empty()) << g;
    for (int b = 0; b < 3; ++b) {
      // Capture 2 is skipped by hand because NaN equals nothing, itself included. The rest must
      // match the comparison run exactly, with no tolerance.
      const std::vector<float> kept = {result->E_all[b][0], result->E_all[b][1], result->E_all[b][3],
                                       result->E_all[b][4], result->E_all[b][5]};
      EXPECT_EQ(kept, clean->E_all[b]) << "band " << b;
    }

    if (c.reading > 0 && c.reading < 1e6) continue;  // one panel group has no line to stand out from
    PanelIrradianceInput panel = Panel();
    // The captures in this run are all good, so the refusal can come from the panel alone.
    panel.panels[0].readings[1] = c.reading;
    RecordingReport panel_report;
    EXPECT_FALSE(CalibrateIrradiance(Records(line, std::vector<double>(6, 4)), "rzstd", panel, ProductKind::ThreeBand(),
                                     panel_report));
    EXPECT_THAT(panel_report.lines,
                ElementsAre(AllOf(HasSubstr("-> Panel image refused: "), HasSubstr(c.says)), "-> 数据异常停止处理！"));
  }
}

// A stage that stops leaves the trail written before the stop and nothing after it.
TEST(CalibrateIrradiance, EachFailureLeavesTheDiagnosticTrailWrittenBeforeIt) {
  // What stands once the sky has been judged. Five captures on one heading are a single line, too
  // few for a clear-sky verdict, yet the weather files are written all the same.
  const std::vector<std::string> up_to_weather = {"DIS_all.mat",
                                                  "xml_data_all.mat",
                                                  "xml_data_all_姿态角校正后.mat",
                                                  "DIS_all_姿态角校正后.mat",
                                                  "DIS_all_姿态角未校正.mat",
                                                  "DIS_all_天气判断后.mat",
                                                  "校正前DLS姿态角.png",
                                                  "校正前DIS辐照度.png",
                                                  "校正后DIS辐照度.png",
                                                  "DIS平面法线夹角.png",
                                                  "天气判断后DIS辐照度.png"};
  std::vector<std::string> up_to_panels = up_to_weather;
  // This file falls between the two panel checks: a bad time stops the stage before it is written,
  // missing readings stop it after.
  up_to_panels.push_back("DIS_all_gray_all.mat");
  struct Case {
    const char* what;
    double reading;
    double panel_year;
    double panel_reading;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"no reading at all", 0, 2026, 4, {}},
      {"a panel without a time", 4, 1970, 4, up_to_weather},
      {"no panel reading", 4, 2026, 0, up_to_panels},
  };
  for (const Case& c : cases) {
    testing::TempFolder out;
    IrradianceDiagnostics diagnostics(out.path(), ProductKind::ThreeBand());
    PanelIrradianceInput panel = Panel();
    panel.panels[0].readings.assign(3, c.panel_reading);
    panel.panels[0].time[0] = c.panel_year;
    RecordingReport report;
    EXPECT_FALSE(CalibrateIrradiance(Records({90, 90, 90, 90, 90}, std::vector<double>(5, c.reading)), "rzstd", panel,
                                     ProductKind::ThreeBand(), report, &diagnostics))
        << c.what;
    std::vector<std::string> left;
    // directory_iterator throws if the folder is missing, so the Figure folder must exist even in
    // the case that leaves no file in it.
    for (const auto& entry : std::filesystem::directory_iterator(out / "Figure")) {
      left.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so both lists are sorted the same way before they are
    // compared.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = c.left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << c.what;
  }
}

// A rerun after a run killed while it wrote the trail finds no temporary file of the killed run left.
TEST(IrradianceDiagnostics, RemovesWhatAKilledRunLeftInTheFigureFolder) {
  testing::TempFolder out;
  namespace fs = std::filesystem;
  const fs::path figures = out.path() / kFigureFolderName;
  fs::create_directories(figures);
  const fs::path stale = figures / (".DIS_all.mat.partial-" + std::to_string(testing::EndedProcessId()) + "-1");
  // The temporary stream closes at the end of this statement, so the file is no longer open when
  // it is to be removed.
  std::ofstream(stale) << "x";
  // Nothing else is called before the check, so construction alone has to remove the leftover.
  const IrradianceDiagnostics diagnostics(out.path(), ProductKind::ThreeBand());
  EXPECT_FALSE(fs::exists(stale));
}

// A 3-band trail keeps the 8-band column layout: its own bands first, the others over empty columns.
TEST(IrradianceDiagnostics, ThreeBandSheetsLabelTheEmptyColumns) {
  testing::TempFolder out;
  IrradianceDiagnostics diagnostics(out.path(), ProductKind::ThreeBand());
  // One capture and one panel group go through the recording calls before Sheets gathers them; the
  // outer list for the weather step is by band, the inner by capture.
  diagnostics.Read({Record(90, 4)});
  diagnostics.WeatherDecided({{4}, {4}, {4}}, {30}, {30});
  diagnostics.PanelRead(0, Record(0, 5));
  diagnostics.PanelRadiance({{0.1, 0.2, 0.3}});
  const std::vector<XlsSheet> sheets = diagnostics.Sheets();
  ASSERT_EQ(sheets.size(), 3u);
  // at and std::get throw on a missing cell or one that holds no text, so a shifted layout fails
  // the test and is not read past.
  const auto text = [](const XlsSheet& sheet, int row, int col) {
    return std::get<std::string>(sheet.rows.at(row).at(col));
  };
  EXPECT_EQ(sheets[0].name, "xmp信息");
  EXPECT_EQ(text(sheets[0], 0, 13), "DIS750");
  EXPECT_EQ(text(sheets[0], 0, 16), "DIS450");
  EXPECT_EQ(text(sheets[0], 0, 20), "DIS840");
  // Columns 13 to 20 carry eight band labels, but the data row ends after column 15, the third
  // band.
  EXPECT_EQ(sheets[0].rows.at(1).size(), 16u) << "data only over the three band columns";
  EXPECT_EQ(sheets[2].name, "灰板信息");
  EXPECT_EQ(text(sheets[2], 0, 21), "L750");
  EXPECT_EQ(text(sheets[2], 0, 24), "L450");
  EXPECT_EQ(text(sheets[2], 0, 28), "L840");
  // This row cannot end early like the capture row, because the radiances follow from column 21;
  // the gap is held by empty cells.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(sheets[2].rows.at(1).at(16))) << "no Bayer reading in 3 bands";
  // Columns 21 to 23 take the three radiances in band order, so the third, 0.3, lands just before
  // the first unused label at 24.
  EXPECT_EQ(std::get<double>(sheets[2].rows.at(1).at(23)), 0.3);
}

}  // namespace
}  // namespace rzcal
