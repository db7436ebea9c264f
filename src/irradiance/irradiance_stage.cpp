/*
 * Turns the sun-sensor readings in the images' metadata into irradiance per band and capture
 * group, scaled by reference panels. cal_DIS reads the images and writes the workbook;
 * CalibrateIrradiance refuses impossible readings, passes the rest to CalibrateSeries and maps its
 * result back onto the full list of groups. CalibrateSeries finds the flight lines, smooths
 * attitude, may replace headings, corrects tilt, smooths readings, judges the sky, fills turns and
 * applies the panel factors. These steps overwrite shared vectors, so their order matters. Data
 * that cannot be used ends in a reported message and nullopt.
 */
#include "irradiance/irradiance_stage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <sstream>

#include "capture/calibration.hpp"
#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/least_squares.hpp"
#include "core/messages.hpp"
#include "irradiance/flight_lines.hpp"
#include "irradiance/solar_geometry.hpp"
#include "products/xls_workbook.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// smooth_moving_average halves this to 5 captures on either side, so a full window has 11 values,
// and a line of 6 or fewer captures is flattened to one mean.
constexpr int kSmoothingWindow = 10;
// Headings from the GPS track need enough captures to give lines worth fitting.
constexpr int kMinGroupsForTrackHeadings = 11;
// Both margins are in percentage points, the unit of PercentApart.
constexpr double kFirstPairUncorrectedBias = 0.3;
constexpr double kClearSkyMargin = 0.2;

double Radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Year, month, day, hour, minute, second of a real calendar day and a time of day.
bool IsCalendarTime(const std::array<double, 6>& time) {
  const auto within = [](double value, double low, double high) { return value >= low && value <= high; };
  // The ranges are tested before the casts below, so the conversions to unsigned get no negative
  // value. A second of 60 is refused.
  if (!within(time[0], 1, 9999) || !within(time[1], 1, 12) || !within(time[2], 1, 31) || !within(time[3], 0, 23) ||
      !within(time[4], 0, 59) || !within(time[5], 0, 59)) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(time[0])),
                                         std::chrono::month(static_cast<unsigned>(time[1])),
                                         std::chrono::day(static_cast<unsigned>(time[2]))};
  // Catches days that pass the plain range test but are not in that month, such as 30 February.
  return date.ok();
}

// "2026:06:01 10:20:30": split at every ":" and every single blank into six whole numbers.
std::array<double, 6> CaptureTime(const MetadataDictionary& info) {
  const std::string text = info.Text("DateTime");
  std::array<double, 6> time{};
  std::size_t field = 0, start = 0;
  // The loop runs one step past the last character, so the end of the text closes the sixth field
  // like a separator. Two blanks in a row give an empty part, which is refused.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != ':' && text[at] != ' ') continue;
    const std::string part = text.substr(start, at - start);
    std::size_t used = 0;
    long value = 0;
    try {
      value = std::stol(part, &used);
    } catch (const std::exception&) {
      // std::stol throws on text without a number and on one too large for a long; both are turned
      // into "nothing used" and refused below with the file's name.
      used = 0;
    }
    // The whole part must be used: "30.5" stops after 2 of 4 characters and is refused. A seventh
    // field is refused before it could be written past the array.
    if (field >= time.size() || used == 0 || used != part.size()) {
      throw CaptureError(info.source, "DateTime", QuotedText(text) + " is not \"YYYY:MM:DD hh:mm:ss\"");
    }
    time[field++] = static_cast<double>(value);
    start = at + 1;
  }
  if (field != time.size())
    throw CaptureError(info.source, "DateTime", QuotedText(text) + " is not \"YYYY:MM:DD hh:mm:ss\"");
  // A damaged clock writes numbers that the solar model would roll over into another day or month.
  if (!IsCalendarTime(time)) {
    throw CaptureError(info.source, "DateTime", QuotedText(text) + " is not a calendar date and time of day");
  }
  // Added only after the calendar check, which would refuse hours above 23. The sum is not
  // wrapped: 20:00 becomes hour 28 of the same date.
  time[3] += 8;  // the clock the solar model expects
  return time;
}

// A text of `count` characters or fewer gives an empty string, which avoids an unsigned
// subtraction below zero.
std::string WithoutLastCharacters(const std::string& text, std::size_t count) {
  return text.size() > count ? text.substr(0, text.size() - count) : std::string();
}

// With `level` the attitude is set to zero and only place and time count, which gives the angle a
// horizontal sensor would have had at that moment.
double SensorSunAngle(const DisRecord& record, bool level) {
  const auto& t = record.time;
  return Sensor_Sun_Angle_Cal(level ? 0 : record.yaw, level ? 0 : record.pitch, level ? 0 : record.roll,
                              record.longitude, record.latitude, t[0], t[1], t[2], t[3], t[4], t[5]);
}

// Per band, rows of capture groups: series[b][g].
using Series = std::vector<std::vector<double>>;

// For each of the three groups, the mean of the series over the bands.
std::array<double, 3> BandMeans(const Series& series, const std::array<int, 3>& groups) {
  std::array<double, 3> means{};
  for (int i = 0; i < 3; ++i) {
    double sum = 0;
    for (const std::vector<double>& band : series) sum += band[groups[i]];
    means[i] = sum / static_cast<double>(series.size());
  }
  return means;
}

// How far apart two lines' readings are across a turn: the mean relative difference of three captures,
// in percent.
double PercentApart(const std::array<double, 3>& end, const std::array<double, 3>& start) {
  // The difference is taken relative to the sum of the two, not to their mean: 100 against 110
  // gives 10 / 210 * 100, about 4.76. Margins compared with this number are on that scale.
  double sum = 0;
  for (int i = 0; i < 3; ++i) sum += std::abs(end[i] - start[i]) / (end[i] + start[i]) * 100;
  return sum / 3;
}

// Overwrites only the captures of this line; those in turns keep their values until
// CarryThroughTurns.
void TakeUncorrected(Series& corrected, const Series& uncorrected, const std::vector<int>& line) {
  for (std::size_t b = 0; b < corrected.size(); ++b) {
    for (const int g : line) corrected[b][g] = uncorrected[b][g];
  }
}

// Only the line's own captures enter the window, so values from a turn or a neighbouring line
// cannot leak in. The smoothed values go back to the same indices, and all others stay untouched.
void SmoothAlong(std::vector<double>& values, const std::vector<int>& line) {
  std::vector<double> picked;
  for (const int g : line) picked.push_back(values[g]);
  const std::vector<double> smoothed = smooth_moving_average(picked, kSmoothingWindow);
  for (std::size_t i = 0; i < line.size(); ++i) values[line[i]] = smoothed[i];
}

// The line's track and its initial great-circle bearing; nullopt when its positions fit no line.
std::optional<TrackFit> FitTrack(const std::vector<DisRecord>& groups, const std::vector<int>& line) {
  std::vector<double> lon, lat;
  for (const int g : line) {
    lon.push_back(groups[g].longitude);
    lat.push_back(groups[g].latitude);
  }
  // All positions of the line shape the fit, but only its first and last captures fix where the
  // track starts and ends, and so its direction.
  const std::optional<StraightLine> fit = FitStraightLine(lon, lat);
  if (!fit) return std::nullopt;
  TrackFit track{line, 0, fit->slope, fit->intercept, true};
  double lon_a = 0, lat_a = 0, lon_b = 0, lat_b = 0;
  // The axis with the wider span in degrees gives the end points, and the fit supplies the other
  // coordinate. On a nearly north-south track the longitudes hardly differ, so the latitudes are
  // the steadier choice.
  if (std::abs(lon.front() - lon.back()) > std::abs(lat.front() - lat.back())) {
    lon_a = lon.front(), lon_b = lon.back();
    lat_a = track.slope * lon_a + track.intercept, lat_b = track.slope * lon_b + track.intercept;
  } else {
    // A slope of 0 cannot be solved for longitude. The caller treats this like a failed fit and
    // keeps the measured headings.
    if (track.slope == 0) return std::nullopt;
    track.east_west = false;
    lat_a = lat.front(), lat_b = lat.back();
    lon_a = (lat_a - track.intercept) / track.slope, lon_b = (lat_b - track.intercept) / track.slope;
  }
  const double a1 = Radians(lat_a), a2 = Radians(lat_b), dl = Radians(lon_b - lon_a);
  const double y = std::sin(dl) * std::cos(a2);
  const double x = std::cos(a1) * std::sin(a2) - std::sin(a1) * std::cos(a2) * std::cos(dl);
  // atan2 gives -180 to 180 degrees; adding 360 and taking the remainder brings it to 0 up to 360.
  // A track due west along the equator gives -90, hence 270.
  track.bearing = std::fmod(std::atan2(y, x) * 180.0 / std::numbers::pi + 360.0, 360.0);
  return track;
}

std::vector<std::string> HeaderRow(ProductKind kind) {
  std::vector<std::string> header = {"name"};
  for (const std::string& band : kind.BandNames()) header.push_back(band);
  return header;
}

void ReportFailure(RunReport& report, std::initializer_list<const char*> lines) {
  for (const char* line : lines) report.Line(line);
}

// Names the image a reading came from. A record without image names falls back to its own name and
// the band's.
std::string ReadingSource(const DisRecord& record, std::size_t band, ProductKind kind) {
  if (band < record.reading_images.size()) return record.reading_images[band];
  return record.name + " " + kind.BandNames().at(band);
}

// Why one of the record's readings cannot be true; empty when each can.
std::string ImpossibleReading(const DisRecord& record, ProductKind kind) {
  for (std::size_t b = 0; b < record.readings.size(); ++b) {
    const double value = record.readings[b];
    // Written as the test a good value passes, so that NaN, which fails every comparison, is
    // refused as well. The first bad band supplies the reason and ends the search.
    if (value > 0 && value <= kMaxDlsReading) continue;
    return ReadingSource(record, b, kind) + ": <DLS:RawMeasurement>: " + MessageNumber(value) +
           " is no reading the sun sensor gives (above 0, at most " + MessageNumber(kMaxDlsReading) + ")";
  }
  return {};
}

// Per capture group, why its readings cannot be true: out of the sensor's range, or far from the median
// of its band over the other captures of its flight line whose readings are in range.
std::vector<std::string> ImpossibleReadings(const std::vector<DisRecord>& groups, ProductKind kind) {
  std::vector<std::string> why(groups.size());
  // The range check comes first, so that values already known to be impossible do not shift the
  // medians below. Captures outside every flight line get this check alone.
  for (std::size_t g = 0; g < groups.size(); ++g) why[g] = ImpossibleReading(groups[g], kind);
  std::vector<double> yaw;
  for (const DisRecord& group : groups) yaw.push_back(group.yaw);
  for (const std::vector<int>& line : get_course(yaw)) {
    for (std::size_t b = 0; b < static_cast<std::size_t>(kind.band_count()); ++b) {
      std::vector<double> values;
      for (const int g : line) {
        // A capture refused for one band is left out of the medians of the later bands too, since
        // its reason is no longer empty.
        if (why[g].empty()) values.push_back(groups[g].readings[b]);
      }
      // With one or two values left there is no majority that could tell which one is off.
      if (values.size() < 3) continue;
      // For an even count this picks the upper of the two middle values: of 100, 102, 104 and 106
      // the median is 104. The partial sort reorders `values` only, not the groups.
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      const double median = values[values.size() / 2];
      for (const int g : line) {
        const double value = groups[g].readings[b];
        // The limits are a factor on both sides of the median, not a fixed distance, so they suit
        // bright and dark bands alike. Groups that already have a reason keep their first one.
        if (!why[g].empty() || (value <= median * kDlsOutlierFactor && value >= median / kDlsOutlierFactor)) continue;
        why[g] = ReadingSource(groups[g], b, kind) + ": <DLS:RawMeasurement>: " + MessageNumber(value) +
                 " is far outside the readings of its flight line (median " + MessageNumber(median) + ")";
      }
    }
  }
  return why;
}

// Pitch and roll smoothed along each flight line, as the sensor's attitude wanders within a line.
void SmoothAttitude(std::vector<DisRecord>& groups, const std::vector<std::vector<int>>& lines,
                    std::vector<double>& pitch, std::vector<double>& roll) {
  // Fills `pitch` and `roll` by appending, so both must come in empty. The caller gets the
  // smoothed values there for the diagnostics, and the records get them as well.
  for (const DisRecord& group : groups) pitch.push_back(group.pitch), roll.push_back(group.roll);
  for (const std::vector<int>& line : lines) {
    // Captures outside the lines keep their measured pitch and roll.
    SmoothAlong(pitch, line);
    SmoothAlong(roll, line);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].pitch = pitch[g], groups[g].roll = roll[g];
}

// A "bas" sensor's headings replaced, line by line, by the bearing of the track the positions fit.
std::vector<TrackFit> HeadingsFromTracks(std::vector<DisRecord>& groups, const std::vector<std::vector<int>>& lines,
                                         RunReport& report) {
  std::vector<TrackFit> fits;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::optional<TrackFit> fit = FitTrack(groups, lines[k]);
    if (!fit) {
      // Every position of the line on one meridian (or one point) fits no track.
      report.Line("-> 航线" + std::to_string(k) + "经纬度无法拟合航迹，保留DIS航向");
      continue;
    }
    // The whole line gets one constant heading. Captures in turns, and lines without a fit, keep
    // the sensor's yaw.
    for (const int g : lines[k]) groups[g].yaw = fit->bearing;
    fits.push_back(*fit);
  }
  return fits;
}

// The readings scaled from the tilted sensor to a level one; the sensor-sun angles, tilted and level.
struct TiltCorrection {
  std::vector<double> angle;
  std::vector<double> angle0;
};
// Scales by cos(level angle) / cos(tilted angle), changing `readings` in place. At 30 degrees
// level and 40 degrees tilted the factor is 0.866 / 0.766, about 1.13. One factor serves all
// bands, as it depends on geometry alone.
TiltCorrection CorrectForTilt(const std::vector<DisRecord>& groups, Series& readings) {
  TiltCorrection tilt{std::vector<double>(groups.size()), std::vector<double>(groups.size())};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The angles use whatever attitude the records hold now, so smoothing and track headings must
    // be done before this call.
    tilt.angle[g] = SensorSunAngle(groups[g], false);
    tilt.angle0[g] = SensorSunAngle(groups[g], true);
    const double factor = std::cos(Radians(tilt.angle0[g])) / std::cos(Radians(tilt.angle[g]));
    for (std::vector<double>& band : readings) band[g] = band[g] * factor;
  }
  return tilt;
}

// The sky of the two lines on either side of a turn, as the readings that join up across it tell.
struct SkyVerdict {
  bool before_clear = false;
  bool after_clear = false;
};

// The first turn judges both its lines: of the four pairings of corrected (clear) and uncorrected (not
// clear) readings, the one whose ends lie closest together wins, the uncorrected pair handicapped.
SkyVerdict JudgeFirstTurn(const Series& corrected, const Series& uncorrected, const std::array<int, 3>& last,
                          const std::array<int, 3>& first) {
  // Index 0 must stay the pair with both lines uncorrected, because the handicap below is added to
  // apart[0].
  constexpr std::array<SkyVerdict, 4> kPairings = {{{false, false}, {false, true}, {true, false}, {true, true}}};
  std::array<double, 4> apart{};
  for (std::size_t i = 0; i < kPairings.size(); ++i) {
    const Series& before = kPairings[i].before_clear ? corrected : uncorrected;
    const Series& after = kPairings[i].after_clear ? corrected : uncorrected;
    apart[i] = PercentApart(BandMeans(before, last), BandMeans(after, first));
  }
  apart[0] += kFirstPairUncorrectedBias;
  std::size_t closest = 0;
  for (std::size_t i = 1; i < apart.size(); ++i) {
    // The strict comparison leaves a tie with the earlier pairing. Distances of 1.0, 1.2, 1.4 and
    // 1.25 become 1.3, 1.2, 1.4 and 1.25 after the handicap, so the second wins: before not clear,
    // after clear.
    if (apart[i] < apart[closest]) closest = i;
  }
  return kPairings[closest];
}

// Every later turn judges only the line after it, against the line before as already decided: clear when
// the corrected readings join up better by a margin.
bool JudgeLaterTurn(const Series& corrected, const Series& uncorrected, const std::array<int, 3>& last,
                    const std::array<int, 3>& first) {
  // `corrected` already holds the decided readings of the line before, corrected or not, so both
  // distances start from the same end values.
  const double uncorrected_apart = PercentApart(BandMeans(corrected, last), BandMeans(uncorrected, first));
  const double corrected_apart = PercentApart(BandMeans(corrected, last), BandMeans(corrected, first));
  // Distances of 2.0 uncorrected and 1.9 corrected are within the margin (2.0 is not above 2.1),
  // so the line counts as not clear.
  return uncorrected_apart > corrected_apart + kClearSkyMargin;
}

// Lines under a sky that was not clear keep their uncorrected readings; each verdict goes to the console.
// The verdicts per line; none with fewer than two lines.
std::vector<bool> DecideSkies(Series& corrected, const Series& uncorrected, const std::vector<std::vector<int>>& lines,
                              RunReport& report) {
  std::vector<bool> verdicts;
  // Verdicts are appended in line order, so entry k belongs to line k, and the number shown on the
  // console counts from 0.
  const auto say = [&report, &verdicts](std::size_t line, bool clear) {
    report.Console("-> 航线" + std::to_string(line) + (clear ? "晴天！" : "非晴天！"));
    verdicts.push_back(clear);
  };
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::vector<int>& before = lines[k - 1];
    const std::vector<int>& after = lines[k];
    // Three captures at either end are there without a check because get_course returns only lines
    // with more than 3.
    const std::array<int, 3> last = {before[before.size() - 3], before[before.size() - 2], before.back()};
    const std::array<int, 3> first = {after[0], after[1], after[2]};
    if (k == 1) {
      // Both verdicts are reached before either line is overwritten; replacing the first line's
      // readings earlier would change what the pairings compare.
      const SkyVerdict verdict = JudgeFirstTurn(corrected, uncorrected, last, first);
      if (!verdict.before_clear) TakeUncorrected(corrected, uncorrected, before);
      if (!verdict.after_clear) TakeUncorrected(corrected, uncorrected, after);
      say(0, verdict.before_clear);
      say(1, verdict.after_clear);
    } else {
      const bool clear = JudgeLaterTurn(corrected, uncorrected, last, first);
      if (!clear) TakeUncorrected(corrected, uncorrected, after);
      say(k, clear);
    }
  }
  return verdicts;
}

// The captures of a turn take the last value of the line before it.
void CarryThroughTurns(Series& corrected, const std::vector<std::vector<int>>& lines) {
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const int last = lines[k - 1].back();
    for (int g = last + 1; g < lines[k].front(); ++g) {
      for (std::vector<double>& band : corrected) band[g] = band[last];
    }
  }
}

// The sensor's readings over each panel group, levelled; nullopt after the lines that say why not.
std::optional<std::vector<std::vector<double>>> LevelledPanelReadings(const PanelIrradianceInput& panels,
                                                                      ProductKind kind, RunReport& report,
                                                                      IrradianceDiagnostics* diagnostics) {
  const int bands = kind.band_count();
  std::vector<std::vector<double>> panel_dis(panels.panels.size(), std::vector<double>(bands, 0.0));
  bool risky_gain = false;
  double panel_sum = 0;
  for (std::size_t p = 0; p < panels.panels.size(); ++p) {
    const DisRecord& panel = panels.panels[p];
    // Stops on the year 1970, which also passes the calendar check; cal_DIS applies the same test
    // to the survey's own captures.
    if (panel.time[0] == 1970) {
      ReportFailure(report, {"-> 定标板图像经纬度与采集时间错误！"});
      return std::nullopt;
    }
    if (diagnostics) diagnostics->PanelRead(static_cast<int>(p), panel);
    // The same level-to-tilted ratio as in CorrectForTilt, but with the panel's attitude as read:
    // panel groups belong to no flight line and are not smoothed.
    const double factor =
        std::cos(Radians(SensorSunAngle(panel, true))) / std::cos(Radians(SensorSunAngle(panel, false)));
    for (int b = 0; b < bands; ++b) panel_sum += panel_dis[p][b] = panel.readings.at(b) * factor;
    risky_gain = risky_gain || panel.gain == 0 || panel.gain == 2;
  }
  // The gain raises a warning only; the panel is still used.
  if (risky_gain) report.Line("-> 灰板DIS辐照度存在响应过曝风险！");
  if (diagnostics) diagnostics->PanelReadings(panel_dis);
  // An empty list of panel groups also sums to 0 and ends here, so the later division by the
  // number of panels never meets zero.
  if (panel_sum == 0) {
    ReportFailure(report, {"-> 灰板DIS辐照度响应异常！！", "-> 数据异常停止处理！"});
    return std::nullopt;
  }
  // The panels calibrate every capture: one reading that cannot be true would falsify them all.
  for (const DisRecord& panel : panels.panels) {
    if (const std::string why = ImpossibleReading(panel, kind); !why.empty()) {
      report.Line("-> " + Fill(tr("Panel image refused: {0}"), {why}));
      ReportFailure(report, {"-> 数据异常停止处理！"});
      return std::nullopt;
    }
  }
  return panel_dis;
}

// Per band, the factor that turns the sensor's readings into irradiance: the panels' irradiance (pi times
// their radiance over their reflectance) over the sensor's reading there, averaged over the panel groups.
struct Calibration {
  std::vector<double> factor;
  std::vector<double> factor_nocorrect;
  std::vector<std::vector<double>> panel_E_nocorrect;  // [panel group][band]
};
// Averages the ratios of the single panel groups, not the ratio of averages. Radiance 0.05 and
// reflectance 0.5 give pi * 0.05 / 0.5, about 0.314; over a levelled reading of 2 that is a factor
// of about 0.157.
Calibration CalibrateAgainstPanels(const PanelIrradianceInput& panels,
                                   const std::vector<std::vector<double>>& panel_dis, int bands,
                                   IrradianceDiagnostics* diagnostics) {
  const std::size_t panel_count = panels.panels.size();
  Calibration calibration{std::vector<double>(bands, 0.0), std::vector<double>(bands, 0.0),
                          std::vector<std::vector<double>>(panel_count, std::vector<double>(bands, 0.0))};
  std::vector<std::vector<double>> gray_E_all(panel_count, std::vector<double>(bands, 0.0));
  std::vector<std::vector<double>> correct_para_all = gray_E_all;
  for (std::size_t p = 0; p < panel_count; ++p) {
    for (int b = 0; b < bands; ++b) {
      // Row p of the radiance must belong to panel group p, and column b to the product's band b.
      // Too few rows or columns throw through at().
      gray_E_all[p][b] = panels.gray_L_all.at(p).at(b) * std::numbers::pi / panels.gray_f.at(b);
      const double e_nocorrect = panels.gray_L_all_nocorrect.at(p).at(b) * std::numbers::pi / panels.gray_f.at(b);
      calibration.panel_E_nocorrect[p][b] = e_nocorrect;
      correct_para_all[p][b] = gray_E_all[p][b] / panel_dis[p][b];
      calibration.factor[b] += correct_para_all[p][b] / static_cast<double>(panel_count);
      calibration.factor_nocorrect[b] += e_nocorrect / panel_dis[p][b] / static_cast<double>(panel_count);
    }
  }
  if (diagnostics) diagnostics->Factors(gray_E_all, correct_para_all);
  return calibration;
}

}  // namespace

DisRecord ReadDisRecord(const CaptureGroup& group, ProductKind kind) {
  DisRecord record;
  record.readings.assign(kind.band_count(), 0.0);
  record.reading_images.assign(kind.band_count(), std::string());
  for (std::size_t j = 0; j < group.images.size(); ++j) {
    const fs::path& image = group.images[j];
    const std::string base = image.filename().string();
    // The camera is told from the file name, and its slot decides which bands the readings go to.
    // A name without a slot, or a camera the product does not use, is refused.
    const std::optional<int> slot = SlotOfBandKey(BandKey(base));
    if (!slot || !kind.UsesSlot(*slot)) throw CaptureError(image, "", "not an image of a camera of this product");
    const CameraSlot& camera = kCameraSlots[*slot];
    const MetadataDictionary info = getInfo(image);
    const XmpPacket xmp = info.Xmp();
    const std::vector<double> values = ReadDlsRawMeasurement(xmp, camera.type);
    const std::vector<int> bands = kind.BandsOfSlot(*slot);
    for (std::size_t k = 0; k < bands.size(); ++k) {
      // The k-th value of the measurement belongs to the k-th band of the camera, and the image
      // name is stored beside it so that ImpossibleReading can say which file a bad value came
      // from.
      record.readings[bands[k]] = values[k];
      record.reading_images[bands[k]] = base;
    }
    if (*slot == 0) record.name = WithoutLastCharacters(base, 10);
    // Attitude, gain, position and time stand for the whole group but are read from its first
    // image alone.
    if (j == 0) {
      const DlsReading dls = ReadDlsReading(xmp, camera.type);
      record.first_image = base;
      record.gain = dls.gain;
      record.yaw = dls.yaw, record.pitch = dls.pitch, record.roll = dls.roll;
      record.longitude = info.GpsDegrees("GPSLongitude");
      record.latitude = info.GpsDegrees("GPSLatitude");
      record.time = CaptureTime(info);
    }
  }
  return record;
}

namespace {

// The series of the captures whose readings can be true, from the flight lines on.
std::optional<IrradianceResult> CalibrateSeries(std::vector<DisRecord> groups, const std::string& camera_std,
                                                const PanelIrradianceInput& panels, ProductKind kind, RunReport& report,
                                                IrradianceDiagnostics* diagnostics) {
  const int bands = kind.band_count();
  const int group_count = static_cast<int>(groups.size());
  // Kept as read, because the steps below overwrite pitch, roll and possibly yaw in `groups`, and
  // the diagnostics compare the two.
  const std::vector<DisRecord> measured = groups;
  Series corrected(bands, std::vector<double>(group_count));
  for (int g = 0; g < group_count; ++g) {
    for (int b = 0; b < bands; ++b) corrected[b][g] = groups[g].readings.at(b);
  }
  if (diagnostics) diagnostics->ReadingsChecked(measured);

  std::vector<double> yaw;
  for (const DisRecord& group : groups) yaw.push_back(group.yaw);
  // The lines come from the measured headings and stay fixed from here on; the bearings from the
  // tracks need the lines first and do not change them.
  const std::vector<std::vector<int>> lines = get_course(yaw);
  std::vector<double> pitch, roll;
  SmoothAttitude(groups, lines, pitch, roll);
  if (diagnostics) diagnostics->AttitudeSmoothed(lines, measured, pitch, roll);

  // Both conditions must hold: a survey of 10 groups keeps the sensor's headings even with this
  // camera type.
  const bool track_headings = camera_std == "bas" && group_count >= kMinGroupsForTrackHeadings;
  const std::vector<TrackFit> fits =
      track_headings ? HeadingsFromTracks(groups, lines, report) : std::vector<TrackFit>{};
  if (diagnostics) {
    diagnostics->HeadingsDone(groups, measured, fits, track_headings);
    diagnostics->BeforeTiltCorrection(corrected);
  }

  // Copied before the tilt correction, so that the sky verdicts can choose between the two
  // versions. Both are then smoothed alike, which keeps the comparison fair.
  Series uncorrected = corrected;
  const TiltCorrection tilt = CorrectForTilt(groups, corrected);
  for (const std::vector<int>& line : lines) {
    for (int b = 0; b < bands; ++b) {
      SmoothAlong(corrected[b], line);
      SmoothAlong(uncorrected[b], line);
    }
  }
  if (diagnostics) diagnostics->LinesSmoothed(corrected, uncorrected);
  // From here `corrected` holds the chosen readings, which for a line judged not clear are the
  // uncorrected ones.
  const std::vector<bool> clear_sky = DecideSkies(corrected, uncorrected, lines, report);
  CarryThroughTurns(corrected, lines);
  if (diagnostics) diagnostics->WeatherDecided(corrected, tilt.angle, tilt.angle0);

  // Panels are judged only after the whole series is worked out, so the diagnostics of the earlier
  // steps exist even when a panel stops the run.
  const std::optional<std::vector<std::vector<double>>> panel_dis =
      LevelledPanelReadings(panels, kind, report, diagnostics);
  if (!panel_dis) return std::nullopt;
  if (diagnostics) diagnostics->PanelRadiance(panels.gray_L_all);
  Calibration calibration = CalibrateAgainstPanels(panels, *panel_dis, bands, diagnostics);

  IrradianceResult result;
  result.flight_lines = lines;
  result.clear_sky = clear_sky;
  result.panel_E_nocorrect = std::move(calibration.panel_E_nocorrect);
  result.E_all.assign(bands, std::vector<float>(group_count));
  result.E_all_nocorrect.assign(bands, std::vector<double>(group_count));
  for (int b = 0; b < bands; ++b) {
    for (int g = 0; g < group_count; ++g) {
      result.E_all[b][g] = static_cast<float>(corrected[b][g] * calibration.factor[b]);
      // Both results use the same chosen sensor readings; they differ only in the panel radiance
      // behind the factor.
      result.E_all_nocorrect[b][g] = corrected[b][g] * calibration.factor_nocorrect[b];
    }
    // Covers the last tenth of the bar, as cal_DIS uses the first 90 percent for reading: band 4
    // of 8 shows 95.
    report.Progress((b + 1.0) / bands * 100 * 0.1 + 90);
    report.Repaint();
  }
  return result;
}

}  // namespace

std::optional<IrradianceResult> CalibrateIrradiance(std::vector<DisRecord> groups, const std::string& camera_std,
                                                    const PanelIrradianceInput& panels, ProductKind kind,
                                                    RunReport& report, IrradianceDiagnostics* diagnostics) {
  const int bands = kind.band_count();
  if (diagnostics) diagnostics->Read(groups);
  double sum = 0;
  for (const DisRecord& group : groups) {
    for (int b = 0; b < bands; ++b) sum += group.readings.at(b);
  }
  // No groups at all also give a sum of 0 and stop here. This comes before the check of single
  // readings, so a dead sensor is reported once and not per capture.
  if (sum == 0) {
    ReportFailure(report, {"-> DIS辐照度响应异常！！", "-> 数据异常停止处理！"});
    return std::nullopt;
  }
  std::vector<std::string> missing = ImpossibleReadings(groups, kind);
  std::vector<DisRecord> kept;
  std::vector<std::size_t> kept_at;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!missing[g].empty()) {
      report.Line("-> " + Fill(tr("{0}: no sun-sensor data, so no SIF image: {1}"), {groups[g].name, missing[g]}));
      continue;
    }
    // The series is worked out on the accepted captures alone, as if the others had not been
    // taken. kept_at remembers where each came from: with group 2 of 0 to 5 refused it holds 0, 1,
    // 3, 4, 5.
    kept.push_back(groups[g]);
    kept_at.push_back(g);
  }
  std::optional<IrradianceResult> series = CalibrateSeries(kept, camera_std, panels, kind, report, diagnostics);
  if (!series) return std::nullopt;

  // Back onto every capture group, NaN where a capture has none.
  IrradianceResult result;
  result.panel_E_nocorrect = std::move(series->panel_E_nocorrect);
  const float no_value = std::numeric_limits<float>::quiet_NaN();
  result.E_all.assign(bands, std::vector<float>(groups.size(), no_value));
  result.E_all_nocorrect.assign(bands, std::vector<double>(groups.size(), no_value));
  for (std::size_t k = 0; k < kept_at.size(); ++k) {
    bool finite = true;
    // One band that is not finite drops the whole capture, so a group has either irradiance in
    // every band or NaN in all of them. The values are still NaN from the fill above, so skipping
    // the copy is enough.
    for (int b = 0; b < bands; ++b) finite = finite && std::isfinite(series->E_all[b][k]);
    if (!finite) {
      missing[kept_at[k]] = tr("the irradiance computed for it is not a finite number");
      report.Line("-> " + Fill(tr("{0}: no sun-sensor data, so no SIF image: {1}"),
                               {groups[kept_at[k]].name, missing[kept_at[k]]}));
      continue;
    }
    for (int b = 0; b < bands; ++b) {
      result.E_all[b][kept_at[k]] = series->E_all[b][k];
      result.E_all_nocorrect[b][kept_at[k]] = series->E_all_nocorrect[b][k];
    }
  }
  // Gains and image names cover the refused captures too, so they line up with the columns of
  // E_all.
  for (const DisRecord& group : groups) {
    result.Gain_dls_all.push_back(group.gain);
    result.first_images.push_back(group.first_image);
  }
  // The flight lines in the numbers of every capture group.
  for (const std::vector<int>& line : series->flight_lines) {
    std::vector<int>& mapped = result.flight_lines.emplace_back();
    // With group 2 refused, index 2 of the series is capture 3. A mapped line can therefore skip
    // numbers, though it stays ascending.
    for (const int k : line) mapped.push_back(static_cast<int>(kept_at[static_cast<std::size_t>(k)]));
  }
  // One verdict per line, so it needs no mapping.
  result.clear_sky = std::move(series->clear_sky);
  result.missing = std::move(missing);
  return result;
}

std::optional<IrradianceResult> cal_DIS(const fs::path& tif_input_path, const fs::path& tif_output_path,
                                        ProductKind kind, const std::vector<fs::path>& gray_path,
                                        const std::vector<std::vector<double>>& gray_L_all,
                                        const std::vector<std::vector<double>>& gray_L_all_nocorrect,
                                        const std::vector<double>& gray_f, RunReport& report, bool diagnostic,
                                        bool write_files) {
  const int channel_num = kind.channel_num();
  std::optional<IrradianceDiagnostics> diagnostics;
  // Created before any image is read, so the figure folder exists even when reading fails. Without
  // files to write there are no diagnostics either.
  if (diagnostic && write_files) diagnostics.emplace(tif_output_path, kind);
  const PathList images = kind.ListRawImages(tif_input_path);
  const std::vector<CaptureGroup> listed = GroupCaptures(images, channel_num);
  std::vector<DisRecord> groups;
  std::string camera_std;
  PanelIrradianceInput panels{{}, gray_L_all, gray_L_all_nocorrect, gray_f};
  report.Stage(tr("irradiance"), static_cast<int>(listed.size()));
  try {
    // The first image speaks for the whole survey; with no images the type stays empty and the
    // sensor's headings are kept.
    if (!images.empty()) camera_std = ScalarTagText(getInfo(images.front()).Xmp(), "<Camera:STD>");
    for (const CaptureGroup& group : listed) {
      StopIfRequested(report);
      // Readings go to bands by position: a group holding other cameras would mix them up.
      if (const std::optional<std::string> misfiled = DescribeMisfiledGroup(group, channel_num)) {
        report.Line("-> 捕获组相机影像缺失或错位: " + *misfiled);
        return std::nullopt;
      }
      DisRecord record = ReadDisRecord(group, kind);
      // One such capture ends the run, unlike an impossible reading, which costs only that
      // capture.
      if (record.time[0] == 1970) {
        report.Line("-> " + record.first_image.substr(0, 10) + " 经纬度与采集时间错误！");
        return std::nullopt;
      }
      groups.push_back(std::move(record));
      report.Progress((group.index + 1.0) / static_cast<double>(images.size() / channel_num) * 100 * 0.9);
      report.ItemsDone(group.index + 1);
      report.Repaint();
    }
    for (const CaptureGroup& group : GroupCaptures(gray_path, channel_num)) {
      // Panel groups are read in the order of gray_path, and the rows of gray_L_all have to follow
      // the same order.
      panels.panels.push_back(ReadDisRecord(group, kind));
    }
  } catch (const CaptureError& error) {
    report.Line(std::string("-> ") + error.what());
    return std::nullopt;
  }

  std::optional<IrradianceResult> result =
      CalibrateIrradiance(groups, camera_std, panels, kind, report, diagnostics ? &*diagnostics : nullptr);
  if (!result || !write_files) return result;

  const std::vector<std::string> header = HeaderRow(kind);
  XlsSheet ground{"地物", {}}, panel_sheet{"灰板", {}};
  for (std::size_t c = 0; c < header.size(); ++c) {
    ground.Set(0, static_cast<int>(c), header[c]);
    panel_sheet.Set(0, static_cast<int>(c), header[c]);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    ground.Set(static_cast<int>(g) + 1, 0, groups[g].name);
    // A capture without irradiance keeps its name and empty cells: no NaN or error cell in the workbook.
    if (!result->missing[g].empty()) continue;
    for (int b = 0; b < kind.band_count(); ++b) {
      // The workbook takes the values from the uncorrected panel radiance; E_all goes to the
      // caller and the diagnostics.
      ground.Set(static_cast<int>(g) + 1, b + 1, result->E_all_nocorrect[b][g]);
    }
  }
  for (std::size_t p = 0; p < panels.panels.size(); ++p) {
    panel_sheet.Set(static_cast<int>(p) + 1, 0, panels.panels[p].name);
    for (int b = 0; b < kind.band_count(); ++b) {
      // These are the panels' own irradiances from their radiance, one row per panel group, not
      // readings of the sensor.
      panel_sheet.Set(static_cast<int>(p) + 1, b + 1, result->panel_E_nocorrect[p][b]);
    }
  }
  std::vector<XlsSheet> sheets = {ground, panel_sheet};
  if (diagnostics) {
    // Sheets() returns copies, so moving them out leaves the diagnostics' own sheets intact. They
    // follow the two main sheets in the workbook.
    for (XlsSheet& sheet : diagnostics->Sheets()) sheets.push_back(std::move(sheet));
  }
  rzcal::create_directory(tif_output_path);
  WriteXlsWorkbook(tif_output_path / kIrradianceWorkbookName, sheets);
  // Comes after the workbook, so this dump exists only when the workbook was written first.
  if (diagnostics) diagnostics->Calibrated(result->E_all);
  return result;
}

}  // namespace rzcal
