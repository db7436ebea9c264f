/*
 * Turns what the irradiance stage hands over at its steps into MAT dumps, PNG charts and the cells
 * of three sheets held in memory. The stage calls the methods in the order of its own steps; files
 * are written during the call, while the sheets fill up until Sheets() gives out copies for the
 * workbook. Read and Calibrated get every capture group, but the capture steps between them get
 * just the groups whose readings were accepted, so one capture can stand at different positions in
 * different outputs. Sheet rows and columns count from 0, with the labels in row 0.
 */
#include "irradiance/irradiance_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "capture/listing.hpp"
#include "core/decimal.hpp"
#include "core/partial_file.hpp"
#include "irradiance/irradiance_stage.hpp"
#include "products/line_chart.hpp"
#include "products/mat_file.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;

constexpr ChartRgb kBlue = kChartBlue;
constexpr ChartRgb kGreen = kChartGreen;
constexpr ChartRgb kRed = kChartRed;
constexpr ChartRgb kBlack = kChartBlack;

// The fixed DIS columns of a 3-band sheet, after its own three, are the 8-band table's bands in the order
// the cameras deliver them.
std::string FixedColumnName(std::size_t c) {
  // The arrival order holds band indices of the 8-band table, so entry c is looked up there first
  // and its wavelength becomes the label. A c past the end throws.
  return std::to_string(ProductKind::EightBand().Wavelength_nm(ProductKind::ArrivalOrder().at(c)));
}

// The first 11 labels follow the order of TableColumn; the twelfth, the gain, is written
// separately by Read and PanelRead. A change to one order has to be made in the other.
const std::array<const char*, 12> kTableLabels = {"Yaw", "Pitch", "Roll", "Lon",  "Lat", "Year",
                                                  "Month", "Day", "Hour", "Min", "Sec", "Gain"};

// The band labels over columns first .. first + 7: the product's bands in order, then (3-band) the
// others in the fixed order.
std::vector<std::string> BandLabels(ProductKind kind, const char* prefix) {
  std::vector<std::string> labels;
  if (!kind.NarrowbandOnly()) {
    for (const std::string& band : kind.BandNames()) labels.push_back(prefix + band.substr(0, 3));
  } else {
    for (std::size_t c = 0; c < ProductKind::ArrivalOrder().size(); ++c) labels.push_back(prefix + FixedColumnName(c));
  }
  return labels;
}

// The hour comes from CaptureTime with 8 already added, so a capture stamped 10:20 shows 18 here
// and one stamped 20:00 shows 28.
std::vector<double> TableColumn(const DisRecord& r) {
  return {r.yaw, r.pitch, r.roll, r.longitude, r.latitude, r.time[0], r.time[1], r.time[2], r.time[3], r.time[4], r.time[5]};
}

// Turns the records on their side: one row per quantity, one column per group. The gain is not
// among the 11 rows, and no groups give 11 empty rows.
Rows Table(const std::vector<DisRecord>& groups) {
  Rows table(11);
  for (const DisRecord& group : groups) {
    const std::vector<double> column = TableColumn(group);
    for (int row = 0; row < 11; ++row) table[row].push_back(column[row]);
  }
  return table;
}

// Gives [band][group], the layout of the stage's own series. Each record must hold at least
// `bands` readings, as the inner index is not checked.
Rows Readings(const std::vector<DisRecord>& groups, int bands) {
  Rows readings(bands);
  for (const DisRecord& group : groups) {
    for (int b = 0; b < bands; ++b) readings[b].push_back(group.readings[b]);
  }
  return readings;
}

// The shortest text that reads back as the same double, as Python prints it, cut to 7 characters.
std::string Short(double value) {
  std::string text;
  if (value == 0 || (std::abs(value) >= 1e-4 && std::abs(value) < 1e16)) {
    text = FormatDecimal(value);
    // A whole number gets a decimal part, so 90 reads "90.0".
    if (text.find('.') == std::string::npos) text += ".0";
  } else {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    text.assign(buffer, end);
  }
  // The text is cut, not rounded: 359.9999 becomes "359.999".
  return text.substr(0, 7);
}

// The vectors are taken by value, so a caller can pass the same x to several curves. A nullopt
// colour leaves the curve's colour unset.
ChartSeries Series(std::vector<double> x, std::vector<double> y, std::string label,
                   std::optional<ChartRgb> rgb, double alpha = 1.0, bool dashed = false) {
  ChartSeries series;
  series.x = std::move(x);
  series.y = std::move(y);
  series.label = std::move(label);
  series.rgb = rgb;
  series.alpha = alpha;
  series.dashed = dashed;
  return series;
}

// Numbers start at 1, so the group at index 0 is drawn at x = 1.
std::vector<double> ImageNumbers(std::size_t count) {
  std::vector<double> x;
  for (std::size_t g = 0; g < count; ++g) x.push_back(static_cast<double>(g + 1));
  return x;
}

}  // namespace

IrradianceDiagnostics::IrradianceDiagnostics(const fs::path& output_folder, ProductKind kind)
    : figures_(output_folder / kFigureFolderName), kind_(kind) {
  rzcal::create_directory(figures_);
  // A run killed while writing here leaves its temporary files behind.
  RemoveStalePartialFiles(figures_);
}

void IrradianceDiagnostics::Read(const std::vector<DisRecord>& groups) {
  const std::vector<std::string> labels = BandLabels(kind_, "DIS");
  for (std::size_t c = 0; c < kTableLabels.size(); ++c) xmp_.Set(0, static_cast<int>(c) + 1, kTableLabels[c]);
  for (std::size_t c = 0; c < labels.size(); ++c) xmp_.Set(0, 13 + static_cast<int>(c), labels[c]);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const int row = static_cast<int>(g) + 1;
    const std::vector<double> column = TableColumn(groups[g]);
    for (int c = 0; c < 11; ++c) xmp_.Set(row, c + 1, column[c]);
    xmp_.Set(row, 12, groups[g].gain);
    // Values are placed by band index, and a product with fewer bands than labels leaves its last
    // labelled columns empty.
    for (int b = 0; b < kind_.band_count(); ++b) xmp_.Set(row, 13 + b, groups[g].readings[b]);
  }
}

void IrradianceDiagnostics::ReadingsChecked(const std::vector<DisRecord>& groups) {
  // These dumps hold the accepted groups only. If group 2 of the sheet's list was refused, group 3
  // stands in column 2 here, counting from 0.
  WriteMatFile(figures_ / "DIS_all.mat", "DIS_all", Readings(groups, kind_.band_count()));
  WriteMatFile(figures_ / "xml_data_all.mat", "xml_data_all", Table(groups));
}

void IrradianceDiagnostics::AttitudeSmoothed(const std::vector<std::vector<int>>& lines,
                                             const std::vector<DisRecord>& measured, const std::vector<double>& pitch,
                                             const std::vector<double>& roll) {
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // The sheet counts captures from 1: a line of indices 0 to 3 is written as 1 and 4. front()
    // and back() rely on get_course never returning an empty line.
    lines_.Set(static_cast<int>(k) + 1, 1, lines[k].front() + 1.0);
    lines_.Set(static_cast<int>(k) + 1, 2, lines[k].back() + 1.0);
  }
  std::vector<int> in_lines;
  // Only captures on a flight line are charted; those of turns and of runs too short to be a line
  // are left out, and the curves run straight across the gap.
  for (const std::vector<int>& line : lines) in_lines.insert(in_lines.end(), line.begin(), line.end());
  std::sort(in_lines.begin(), in_lines.end());
  std::vector<double> x, yaw, pitch_read, roll_read, pitch_smoothed, roll_smoothed;
  for (const int g : in_lines) {
    // The x value is the 0-based group index, unlike the series charts, which use ImageNumbers and
    // start at 1.
    x.push_back(g);
    yaw.push_back(measured[g].yaw);
    pitch_read.push_back(measured[g].pitch);
    roll_read.push_back(measured[g].roll);
    pitch_smoothed.push_back(pitch[g]);
    roll_smoothed.push_back(roll[g]);
  }
  ChartFigure figure{10, 4, 300, {}};
  ChartPanel upper;
  upper.series.push_back(Series(x, yaw, "DLS方位角", kBlue, 0.5));
  upper.legend = true;
  ChartPanel lower;
  std::vector<double> zero_x, zero_y;
  // Without any flight line x is empty and front() would be undefined, so the zero line then stays
  // empty too.
  if (!x.empty()) zero_x = {x.front(), x.back()}, zero_y = {0, 0};
  ChartSeries zero = Series(zero_x, zero_y, "", kBlack, 0.5);
  zero.width = 0.5;
  lower.series.push_back(zero);
  lower.series.push_back(Series(x, pitch_read, "DLS俯仰角", kGreen, 0.5));
  lower.series.push_back(Series(x, roll_read, "DLS横滚角", kRed, 0.5));
  lower.series.push_back(Series(x, pitch_smoothed, "平滑后DLS俯仰角", kGreen, 0.5, true));
  lower.series.push_back(Series(x, roll_smoothed, "平滑后DLS横滚角", kRed, 0.5, true));
  lower.legend = true;
  figure.panels = {upper, lower};
  WriteLineChart(figures_ / "校正前DLS姿态角.png", figure);
}

void IrradianceDiagnostics::HeadingsDone(const std::vector<DisRecord>& groups, const std::vector<DisRecord>& measured,
                                         const std::vector<TrackFit>& fits, bool ran) {
  // The table is dumped even when no headings were re-estimated, as it also carries the smoothed
  // pitch and roll; the track chart below needs the fits.
  WriteMatFile(figures_ / "xml_data_all_姿态角校正后.mat", "xml_data_all", Table(groups));
  if (!ran) return;
  ChartPanel panel;
  for (std::size_t k = 0; k < fits.size(); ++k) {
    const TrackFit& fit = fits[k];
    std::vector<double> lon, lat, fitted_x, fitted_y;
    double yaw_sum = 0;
    for (const int g : fit.line) {
      lon.push_back(measured[g].longitude);
      lat.push_back(measured[g].latitude);
      // Headings just past north are lifted before averaging: 359 and 1 then give 360 instead of
      // 180. The yaw must come from `measured`, because the records in `groups` already carry the
      // fitted bearing.
      yaw_sum += measured[g].yaw < 2 ? measured[g].yaw + 360 : measured[g].yaw;
      if (fit.east_west) {
        fitted_x.push_back(measured[g].longitude);
        fitted_y.push_back(fit.slope * measured[g].longitude + fit.intercept);
      } else {
        // For a north-south track the longitude is solved from the latitude. FitTrack returns no
        // such track with slope 0, so the division has a nonzero divisor.
        fitted_x.push_back((measured[g].latitude - fit.intercept) / fit.slope);
        fitted_y.push_back(measured[g].latitude);
      }
    }
    const double measured_yaw = yaw_sum / static_cast<double>(fit.line.size());
    ChartSeries points = Series(lon, lat, "", kBlue);
    points.line = false;
    points.marker = ChartSeries::Marker::kCircle;
    points.marker_size = 5;
    panel.series.push_back(points);
    panel.series.push_back(Series(fitted_x, fitted_y,
                                  "航线" + std::to_string(k + 1) + ":方位角拟合值=" + Short(fit.bearing) +
                                      " 真实值=" + Short(measured_yaw) + " 误差=" + Short(measured_yaw - fit.bearing),
                                  std::nullopt));
  }
  // Every accepted capture is drawn as a cross on top, so the captures in turns, which belong to
  // no track, can be seen as well.
  std::vector<double> lon, lat;
  for (const DisRecord& group : measured) lon.push_back(group.longitude), lat.push_back(group.latitude);
  ChartSeries all = Series(lon, lat, "", kBlue);
  all.line = false;
  all.marker = ChartSeries::Marker::kCross;
  all.marker_size = 5;
  panel.series.push_back(all);
  panel.legend = true;
  panel.legend_font_size = 10;
  panel.x_label = "经度";
  panel.y_label = "纬度";
  WriteLineChart(figures_ / "反演方位角.png", ChartFigure{15, 10, 200, {panel}});
}

namespace {

void WriteSeriesChart(const fs::path& png, const Rows& series, ProductKind kind) {
  ChartPanel panel;
  const std::vector<std::string> names = kind.BandNames();
  for (std::size_t b = 0; b < series.size(); ++b) {
    // Row b takes the name of band b, so the series may not have more rows than the product has
    // bands.
    panel.series.push_back(Series(ImageNumbers(series[b].size()), series[b], names[b], std::nullopt));
  }
  panel.legend = true;
  panel.legend_columns = 4;
  panel.x_label = "图像编号";
  panel.y_label = "DIS辐照度";
  panel.grid = true;
  WriteLineChart(png, ChartFigure{10, 3, 200, {panel}});
}

}  // namespace

void IrradianceDiagnostics::BeforeTiltCorrection(const Rows& readings) {
  WriteSeriesChart(figures_ / "校正前DIS辐照度.png", readings, kind_);
}

void IrradianceDiagnostics::LinesSmoothed(const Rows& corrected, const Rows& uncorrected) {
  // Both dumps and the chart are taken before the sky verdicts, which overwrite part of
  // `corrected` in the stage.
  WriteMatFile(figures_ / "DIS_all_姿态角校正后.mat", "DIS_all", corrected);
  WriteMatFile(figures_ / "DIS_all_姿态角未校正.mat", "DIS_all_0", uncorrected);
  WriteSeriesChart(figures_ / "校正后DIS辐照度.png", corrected, kind_);
}

void IrradianceDiagnostics::WeatherDecided(const Rows& series, const std::vector<double>& angle,
                                           const std::vector<double>& angle0) {
  WriteMatFile(figures_ / "DIS_all_天气判断后.mat", "DIS_all", series);
  ChartPanel panel;
  panel.series.push_back(Series(ImageNumbers(angle.size()), angle, "DIS平面法线夹角", kGreen));
  panel.series.push_back(Series(ImageNumbers(angle0.size()), angle0, "DIS平面法线夹角_水平", kRed));
  panel.legend = true;
  panel.x_label = "图像编号";
  panel.y_label = "夹角";
  panel.grid = true;
  WriteLineChart(figures_ / "DIS平面法线夹角.png", ChartFigure{10, 3, 200, {panel}});
  WriteSeriesChart(figures_ / "天气判断后DIS辐照度.png", series, kind_);

  // The panel sheet's header.
  for (std::size_t c = 0; c < kTableLabels.size(); ++c) panels_.Set(0, static_cast<int>(c) + 1, kTableLabels[c]);
  // PanelRead adds its cells later, one row per panel group, so the labels are written once, in
  // this earlier step. The columns are 1 to 12 for the table, from 13 for readings and from 21 for
  // radiance, which leaves room for eight readings.
  for (std::size_t c = 0; c < ProductKind::ArrivalOrder().size(); ++c) {
    panels_.Set(0, 13 + static_cast<int>(c), "DIS" + FixedColumnName(c));
  }
  const std::vector<std::string> radiance = BandLabels(kind_, "L");
  for (std::size_t c = 0; c < radiance.size(); ++c) panels_.Set(0, 21 + static_cast<int>(c), radiance[c]);
}

void IrradianceDiagnostics::PanelRead(int p, const DisRecord& panel) {
  const std::vector<double> column = TableColumn(panel);
  for (int c = 0; c < 11; ++c) panels_.Set(p + 1, c + 1, column[c]);
  panels_.Set(p + 1, 12, panel.gain);
  for (std::size_t c = 0; c < ProductKind::ArrivalOrder().size(); ++c) {
    const int band_of_8 = ProductKind::ArrivalOrder()[c];
    // The column follows the arrival order, not the product's own band order. A band that the
    // product does not hold leaves its cell empty, so the other readings keep their columns.
    const std::optional<int> band = kind_.HeldBandOf(band_of_8);
    if (!band) continue;
    panels_.Set(p + 1, 13 + static_cast<int>(c), panel.readings[*band]);
  }
}

void IrradianceDiagnostics::PanelReadings(const Rows& panel_dis) {
  WriteMatFile(figures_ / "DIS_all_gray_all.mat", "DIS_all_gray_all", panel_dis);
}

void IrradianceDiagnostics::PanelRadiance(const Rows& gray_L_all) {
  for (std::size_t p = 0; p < gray_L_all.size(); ++p) {
    for (std::size_t b = 0; b < gray_L_all[p].size(); ++b) {
      // Panel group p goes to row p + 1, the row PanelRead filled for the same group, so the
      // radiance must come in the same panel order.
      panels_.Set(static_cast<int>(p) + 1, 21 + static_cast<int>(b), gray_L_all[p][b]);
    }
  }
}

void IrradianceDiagnostics::Factors(const Rows& gray_E_all, const Rows& correct_para_all) {
  WriteMatFile(figures_ / "gray_E_all.mat", "gray_E_all", gray_E_all);
  WriteMatFile(figures_ / "correct_para_all.mat", "correct_para_all", correct_para_all);
}

void IrradianceDiagnostics::Calibrated(const std::vector<std::vector<float>>& E_all) {
  // One column per capture group of the full list: groups without irradiance are NaN here, whereas
  // the earlier dumps leave refused groups out.
  WriteMatFile(figures_ / "E_all.mat", "E_all", E_all);
}

}  // namespace rzcal
