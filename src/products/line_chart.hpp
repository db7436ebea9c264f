#pragma once

// Line charts saved as PNG, for the irradiance stage's diagnostic figures. A figure is described as data
// (panels of series) and rendered in one call; the look follows the common scientific-plotting defaults
// (10-colour cycle, 10 pt text, 1.5 pt lines, legend placed where it hides the fewest data points).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rzcal {

using ChartRgb = std::array<std::uint8_t, 3>;

// The colours the charts name: blue, green (the darker web green), red and black.
inline constexpr ChartRgb kChartBlue{0, 0, 255};
inline constexpr ChartRgb kChartGreen{0, 128, 0};
inline constexpr ChartRgb kChartRed{255, 0, 0};
inline constexpr ChartRgb kChartBlack{0, 0, 0};
// The ten-colour cycle common in scientific plotting, for series without a colour of their own.
inline constexpr std::array<ChartRgb, 10> kChartColourCycle{{{31, 119, 180},
                                                             {255, 127, 14},
                                                             {44, 160, 44},
                                                             {214, 39, 40},
                                                             {148, 103, 189},
                                                             {140, 86, 75},
                                                             {227, 119, 194},
                                                             {127, 127, 127},
                                                             {188, 189, 34},
                                                             {23, 190, 207}}};

struct ChartSeries {
  enum class Marker { kNone, kCircle, kCross };

  // Same length. A non-finite point is left out and breaks the line, as a gap in the data.
  std::vector<double> x{}, y{};
  std::string label{};            // UTF-8; empty: no legend entry
  std::optional<ChartRgb> rgb{};  // none: the next colour of the panel's colour cycle
  double alpha = 1.0;             // opacity, 0 to 1
  double width = 1.5;             // line width in points
  bool dashed = false;
  bool line = true;  // false: markers only
  Marker marker = Marker::kNone;
  double marker_size = 5;  // in points: the circle's diameter, the cross's width
};

struct ChartPanel {
  std::vector<ChartSeries> series{};  // drawn in order, later ones on top
  std::string x_label{}, y_label{};   // UTF-8; empty: none
  bool legend = false;                // a legend of the labelled series, if there are any
  int legend_columns = 1;
  double legend_font_size = 0;  // in points; 0: the chart's text size (10 pt)
  bool grid = false;            // light lines at the major ticks
};

struct ChartFigure {
  double width_in = 10, height_in = 4;  // canvas in inches, before cropping
  double dpi = 100;                     // pixels per inch of the canvas, recorded in the PNG
  std::vector<ChartPanel> panels{};     // stacked vertically, top first, sharing the left edge
};

// Renders `figure` and writes it to `png` (8-bit RGB), cropped to its drawn content with a 0.1 inch white
// border, the dpi recorded as the PNG's physical pixel size. The canvas is width_in x dpi by height_in x
// dpi pixels; text is set in SimHei where installed, else in WenQuanYi Zen Hei. The file appears only
// when complete. Throws std::invalid_argument for a figure without panels, a non-positive size or dpi, a
// canvas over 32767 pixels a side, or a series whose x and y differ in length; OutputError naming the
// file when it cannot be rendered (the PLplot cairo driver missing) or written.
//
// Not thread-safe: PLplot keeps its streams in process-wide state, and the font is chosen through an
// environment variable. Any number of calls in sequence are fine; each uses a stream of its own.
void WriteLineChart(const std::filesystem::path& png, const ChartFigure& figure);

// The same chart as the bytes of its PNG file, for a page that embeds it; the same rules and errors,
// `name` standing for the file in them.
std::string LineChartPng(const ChartFigure& figure, const std::filesystem::path& name);

// Tick positions for an axis from `lo` to `hi`: the multiples of the smallest step of 1, 2, 2.5 or 5 times
// a power of ten that splits the range into at most `max_intervals` steps, and their labels, with as many
// decimals as the step needs and an ASCII hyphen-minus for negative values.
struct AxisTicks {
  std::vector<double> values;
  std::vector<std::string> labels;
};
AxisTicks MakeAxisTicks(double lo, double hi, int max_intervals);

}  // namespace rzcal
