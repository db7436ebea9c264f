/*
 * Checks the chart renderer and the tick computation from the outside. Figures are rendered into a
 * temporary folder, and the PNGs are judged by their dimensions, their pHYs chunk, the number of
 * pixels near an expected colour, or byte equality between two renderings. One sample figure feeds
 * most of these tests, so a change to it shifts crop bounds and pixel counts together. Ticks are
 * compared by label and value without any drawing. Malformed or unwritable requests must throw and
 * leave nothing behind.
 */
#include "products/line_chart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PNG stores integers most significant byte first. The cast to an unsigned byte matters where char
// is signed: a byte of 0x89 would otherwise be sign-extended and set the upper bits of the result.
// All four bytes from `at` must lie inside `bytes`.
std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

struct PhysicalSize {
  std::uint32_t x_per_unit, y_per_unit;
  int unit;
  // The PNG standard wants pHYs ahead of the first IDAT, so its place is reported along with its
  // values.
  bool before_image_data;
};

// The pHYs chunk of a PNG, walking the chunk list as a decoder does.
std::optional<PhysicalSize> ReadPhysicalSize(const std::string& png) {
  bool seen_image_data = false;
  // The first 8 bytes are the PNG signature. Each chunk then starts with a 4-byte length and a
  // 4-byte type, the 8 bytes the loop condition asks for.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = BigEndian32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (type == "IDAT") seen_image_data = true;
    if (type == "pHYs" && length == 9) {
      // The data begin at `at + 8`: two 4-byte densities, then the unit byte at `at + 16`, 9 bytes
      // in all.
      return PhysicalSize{BigEndian32(png, at + 8), BigEndian32(png, at + 12), static_cast<std::uint8_t>(png[at + 16]),
                          !seen_image_data};
    }
    // The length counts the data alone; the length field, type and CRC add 12 bytes. A 13-byte
    // IHDR at 8 therefore puts the next chunk at 33.
    at += 12 + length;
  }
  return std::nullopt;
}

// Pixels within `tolerance` of `rgb` in every channel.
int CountNear(const cv::Mat& bgr, std::array<int, 3> rgb, int tolerance) {
  int count = 0;
  for (int r = 0; r < bgr.rows; ++r) {
    for (int c = 0; c < bgr.cols; ++c) {
      const cv::Vec3b& p = bgr.at<cv::Vec3b>(r, c);
      // OpenCV decodes to blue, green, red, so channel 2 is compared with the first entry of
      // `rgb`. The bytes are promoted to int before the subtraction, so a negative difference does
      // not wrap.
      if (std::abs(p[2] - rgb[0]) <= tolerance && std::abs(p[1] - rgb[1]) <= tolerance &&
          std::abs(p[0] - rgb[2]) <= tolerance) {
        ++count;
      }
    }
  }
  return count;
}

// Two panels as the attitude chart has them: Chinese labels, negative values, a half-transparent dashed
// red line, blue circle markers, default-coloured lines, legends (one of two columns) and grids.
ChartFigure SampleFigure(double dpi) {
  ChartFigure figure;
  figure.width_in = 10;
  figure.height_in = 4;
  figure.dpi = dpi;

  ChartSeries dashed{.label = "DLS方位角", .rgb = kChartRed, .alpha = 0.5, .width = 2, .dashed = true};
  ChartSeries circles{.label = "GPS位置", .rgb = kChartBlue, .line = false, .marker = ChartSeries::Marker::kCircle};
  for (int i = 0; i <= 40; ++i) {
    dashed.x.push_back(i);
    // Rises from -180 at i = 0 to 180 at i = 40, which puts both signs on the axis.
    dashed.y.push_back(-180 + 9 * i);
    if (i % 4 == 0) {
      circles.x.push_back(i);
      circles.y.push_back(150 - 0.2 * i * i);
    }
  }
  ChartPanel upper{.series = {dashed, circles}, .y_label = "DLS方位角", .legend = true, .grid = true};

  ChartPanel lower{.x_label = "图像编号", .y_label = "DIS辐照度", .legend = true, .legend_columns = 2, .grid = true};
  for (int band = 0; band < 3; ++band) {
    // No colour is given, so the three band lines draw on the colour cycle; the pixel count for
    // the cycle's first colour depends on that.
    ChartSeries series{.label = std::to_string(450 + 100 * band) + "nm"};
    for (int i = 0; i <= 40; ++i) {
      series.x.push_back(i);
      series.y.push_back(std::sin(i / 6.0 + band) - 0.5 * band);
    }
    lower.series.push_back(series);
  }
  ChartSeries zero_line{.x = {0, 40}, .y = {0, 0}, .rgb = kChartBlack, .alpha = 0.5, .width = 0.5};
  // Put in front so that it is drawn first, beneath the band lines. Having no label, it stays out
  // of the legend.
  lower.series.insert(lower.series.begin(), zero_line);

  figure.panels = {upper, lower};
  return figure;
}

TEST(AxisTicks, StepsAndLabels) {
  struct Case {
    const char* name;
    double lo, hi;
    int max_intervals;
    std::vector<std::string> labels;
  };
  // From 0 to 10 with at most 4 intervals, a step of 2 would need 5, so 2.5 is expected. From 0.1
  // to 0.9 with one interval, a step of 1 has no multiple in the range and 0.5 has just one, so
  // the expected step goes down to 0.25, the first with two ticks or more.
  const std::vector<Case> cases = {
      {"tenths of one", 0, 1, 5, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
      {"negative halves, no minus zero",
       -2.2,
       2.2,
       9,
       {"-2.0", "-1.5", "-1.0", "-0.5", "0.0", "0.5", "1.0", "1.5", "2.0"}},
      {"step of 2.5 keeps a decimal", 0, 10, 4, {"0.0", "2.5", "5.0", "7.5", "10.0"}},
      {"step of 25 keeps none", 0, 100, 4, {"0", "25", "50", "75", "100"}},
      {"negative range", -365, -5, 9, {"-350", "-300", "-250", "-200", "-150", "-100", "-50"}},
      {"longitudes", 116.3, 116.31, 9, {"116.300", "116.302", "116.304", "116.306", "116.308", "116.310"}},
      {"finer step for two ticks", 0.1, 0.9, 1, {"0.25", "0.50", "0.75"}},
      {"empty range", 1, 1, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AxisTicks ticks = MakeAxisTicks(c.lo, c.hi, c.max_intervals);
    EXPECT_THAT(ticks.labels, ElementsAreArray(c.labels));
    // Fatal on a mismatch, because the loop below indexes the labels by the positions of the
    // values.
    ASSERT_EQ(ticks.values.size(), ticks.labels.size());
    // Each value is the decimal number its label shows, not an accumulation of rounded steps.
    for (std::size_t i = 0; i < ticks.values.size(); ++i) {
      EXPECT_EQ(ticks.values[i], std::stod(ticks.labels[i])) << ticks.labels[i];
    }
  }
}

class LineChartAtDpi : public ::testing::TestWithParam<double> {};

TEST_P(LineChartAtDpi, WritesCroppedPngWithItsDpiAndColours) {
  const double dpi = GetParam();
  testing::TempFolder folder;
  const fs::path png = folder / "校正前DLS姿态角.png";
  WriteLineChart(png, SampleFigure(dpi));
  // Limited to one dpi, since both parameters would copy to the same path and the later would
  // replace the earlier.
  if (const char* keep = std::getenv("RZCAL_CHART_SAMPLE"); keep != nullptr && dpi == 100) {
    fs::copy_file(png, keep, fs::copy_options::overwrite_existing);  // for a look at the rendering
  }

  ASSERT_TRUE(fs::exists(png));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
      << "a temporary file was left beside the chart";
  const cv::Mat image = cv::imread(png.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty());
  const int full_width = static_cast<int>(10 * dpi), full_height = static_cast<int>(4 * dpi);
  // Cropping has to remove something on each axis and still keep over half of the canvas: at 100
  // dpi the width must lie between 500 and 1000 pixels and the height between 200 and 400, ends
  // excluded.
  EXPECT_LT(image.cols, full_width);
  EXPECT_LT(image.rows, full_height);
  EXPECT_GT(image.cols, full_width / 2);
  EXPECT_GT(image.rows, full_height / 2);

  const std::optional<PhysicalSize> size = ReadPhysicalSize(ReadBytes(png));
  ASSERT_TRUE(size.has_value());
  // pHYs counts pixels per metre, and an inch is 0.0254 m: 100 dpi is recorded as 3937, 300 dpi as
  // 11811. Unit 1 stands for the metre.
  const auto per_metre = static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
  EXPECT_EQ(size->x_per_unit, per_metre);
  EXPECT_EQ(size->y_per_unit, per_metre);
  EXPECT_EQ(size->unit, 1);
  EXPECT_TRUE(size->before_image_data);

  // Line areas grow with the square of the dpi; 100 dpi gives the smallest counts.
  const int enough = static_cast<int>(20 * (dpi / 100) * (dpi / 100));
  // Half opacity over white leaves red at 255 and brings green and blue to about 128. The count
  // must exceed 20 pixels at 100 dpi and 180 at 300 dpi.
  EXPECT_GT(CountNear(image, {255, 128, 128}, 12), enough) << "half-transparent red over white";
  EXPECT_GT(CountNear(image, {0, 0, 255}, 12), enough) << "blue markers";
  // The black zero line precedes the band lines in its panel, so this colour appears only if a
  // series with a colour of its own uses up no place in the cycle.
  EXPECT_GT(CountNear(image, {31, 119, 180}, 12), enough) << "first colour of the cycle";
  EXPECT_GT(CountNear(image, {0, 0, 0}, 40), enough) << "frame and text";
}

// Test name suffixes may not contain a dot, so the dpi is cut to an integer: "100" rather than
// "100.000000".
INSTANTIATE_TEST_SUITE_P(Dpi, LineChartAtDpi, ::testing::Values(100.0, 300.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

TEST(LineChart, SavesPanelsWithoutDrawableData) {
  struct Case {
    const char* name;
    std::vector<ChartSeries> series;
  };
  // In the NaN case each point still has one finite coordinate, (0, NaN), (1, NaN) and (NaN, 2),
  // so a point has to be judged by both.
  const std::vector<Case> cases = {
      {"no series", {}},
      {"empty series with a label", {ChartSeries{.label = "DLS方位角"}, ChartSeries{.label = "DLS俯仰角"}}},
      {"only non-finite points", {ChartSeries{.x = {0, 1, kNaN}, .y = {kNaN, kNaN, 2}, .label = "NaN"}}},
      {"a single point", {ChartSeries{.x = {3}, .y = {-3}, .label = "one", .marker = ChartSeries::Marker::kCross}}},
  };
  testing::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path png = folder / (std::string(c.name) + ".png");
    ChartFigure figure{.width_in = 10, .height_in = 3, .dpi = 200};
    figure.panels = {ChartPanel{.series = c.series, .x_label = "图像编号", .legend = true, .grid = true}};
    WriteLineChart(png, figure);
    const cv::Mat image = cv::imread(png.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    // The canvas is 10 x 200 = 2000 by 3 x 200 = 600 pixels, and cropping may not enlarge it.
    EXPECT_LE(image.cols, 2000);
    EXPECT_LE(image.rows, 600);
  }
}

// The chart drawn in between differs in the dash and colour of its first series. If such a setting
// carried over into the next call, the third file would differ from the first.
TEST(LineChart, EachCallStartsFromAFreshStream) {
  testing::TempFolder folder;
  ChartFigure other = SampleFigure(100);
  other.panels[0].series[0].dashed = false;
  other.panels[0].series[0].rgb = std::nullopt;
  WriteLineChart(folder / "first.png", SampleFigure(100));
  WriteLineChart(folder / "other.png", other);
  WriteLineChart(folder / "again.png", SampleFigure(100));
  EXPECT_EQ(ReadBytes(folder / "first.png"), ReadBytes(folder / "again.png"));
  // Proves that the changed settings reach the file; without this, the equality above would also
  // hold for a renderer that ignored them.
  EXPECT_NE(ReadBytes(folder / "first.png"), ReadBytes(folder / "other.png"));
}

TEST(LineChart, DecimalCommaLocaleDrawsTheSameChart) {
  testing::TempFolder folder;
  WriteLineChart(folder / "c.png", SampleFigure(100));
  // Copied into a string at once, because a later setlocale call may overwrite the text this one
  // points to.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  const bool comma_locale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  if (comma_locale) WriteLineChart(folder / "de.png", SampleFigure(100));
  // Restored before the skip and the comparison, so that later tests in the process do not inherit
  // the decimal comma.
  std::setlocale(LC_ALL, previous.c_str());
  if (!comma_locale) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  EXPECT_EQ(ReadBytes(folder / "c.png"), ReadBytes(folder / "de.png"));
}

TEST(LineChart, UnwritableFileIsAnOutputErrorNamingIt) {
  testing::TempFolder folder;
  const fs::path png = folder / "missing" / "DIS平面法线夹角.png";
  try {
    WriteLineChart(png, SampleFigure(100));
    FAIL() << "expected OutputError";
  } catch (const OutputError& error) {
    EXPECT_THAT(error.what(), HasSubstr("DIS平面法线夹角.png"));
  }
  // The writer must report the absent folder, not create it.
  EXPECT_FALSE(fs::exists(folder / "missing"));
}

TEST(LineChart, RejectsMalformedFigures) {
  testing::TempFolder folder;
  // Size and dpi keep their positive defaults, so the empty panel list is the one reason to throw.
  ChartFigure no_panels;
  EXPECT_THROW(WriteLineChart(folder / "a.png", no_panels), std::invalid_argument);
  ChartFigure ragged{.panels = {ChartPanel{.series = {ChartSeries{.x = {1, 2}, .y = {1}}}}}};
  EXPECT_THROW(WriteLineChart(folder / "b.png", ragged), std::invalid_argument);
  ChartFigure no_dpi{.dpi = 0, .panels = {ChartPanel{}}};
  EXPECT_THROW(WriteLineChart(folder / "c.png", no_dpi), std::invalid_argument);
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace rzcal
