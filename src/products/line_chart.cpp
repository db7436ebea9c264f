#include "products/line_chart.hpp"

#include <plplot.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <limits>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/partial_file.hpp"

namespace rzcal {
namespace {

// Sizes in points (1/72 inch), scaled to pixels by the figure's dpi.
constexpr double kPointsPerInch = 72;
constexpr double kTextPoints = 10;
constexpr double kTickPoints = 3.5;  // tick length, and the gap from tick to tick label
constexpr double kAxisLabelPadPoints = 4;
constexpr double kFrameWidthPoints = 0.8;  // axes frame, ticks and grid lines
constexpr double kLegendFrameWidthPoints = 1.0;
constexpr double kMarkerEdgePoints = 1.0;
// Dashes scale with the line width so that thick dashed lines stay readable.
constexpr double kDashOnWidths = 3.7, kDashOffWidths = 1.6;

// Free room around the panels as fractions of the canvas, enlarged where labels need more, and between
// panels as a fraction of a panel's height.
constexpr double kLeftFraction = 0.125, kRightFraction = 0.1, kTopFraction = 0.12, kBottomFraction = 0.11;
constexpr double kPanelGapFraction = 0.2;
constexpr double kDataMargin = 0.05;  // of the data range, left free at each end of an axis
constexpr double kCropBorderInches = 0.1;

// Legend layout in units of its font size.
constexpr double kLegendBorderPad = 0.4, kLegendRowGap = 0.5, kLegendHandleLength = 2.0, kLegendHandleTextGap = 0.8,
                 kLegendColumnGap = 2.0, kLegendAxesPad = 0.5;
constexpr double kLegendFaceAlpha = 0.8;

constexpr ChartRgb kWhite{255, 255, 255};
constexpr ChartRgb kGridRgb{176, 176, 176};
constexpr ChartRgb kLegendEdgeRgb{204, 204, 204};

// PLplot's cairo drivers read their sans-serif family (a fontconfig family list) from this variable when a
// stream starts. SimHei first, where installed; the Debian CJK Hei face stands in for it.
constexpr const char* kFontVariable = "PLPLOT_FREETYPE_SANS_FAMILY";
constexpr const char* kFontFamilies = "SimHei,WenQuanYi Zen Hei,sans";
// The cairo driver that draws into our own buffer: PLplot never opens a file, so a bad output path
// cannot reach its interactive file prompt or its process exit.
constexpr const char* kDevice = "memcairo";
constexpr int kMaxCanvasPixels = 32767;  // cairo's image surface limit per side

constexpr PLINT kPenColour = 1, kInvisibleColour = 2;

// A rectangle in canvas pixels, y up from the bottom edge.
struct Box {
  double left, bottom, right, top;

  double Width() const { return right - left; }
  double Height() const { return top - bottom; }
  bool Contains(double x, double y) const { return x >= left && x <= right && y >= bottom && y <= top; }
};

struct Range {
  double lo, hi;
};

std::string& AbortMessage() {
  static std::string message;
  return message;
}

void RecordAbort(PLCHAR_VECTOR message) {
  if (AbortMessage().empty()) AbortMessage() = message;
}

// '#' starts a PLplot text escape; "##" is a literal one.
std::string EscapeText(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '#') escaped += '#';
    escaped += c;
  }
  return escaped;
}

bool DeviceInstalled(std::string_view device) {
  constexpr int kMaxDevices = 128;
  std::vector<PLCHAR_VECTOR> menus(kMaxDevices), names(kMaxDevices);
  PLCHAR_VECTOR* menu_list = menus.data();
  PLCHAR_VECTOR* name_list = names.data();
  int count = kMaxDevices;
  plgDevs(&menu_list, &name_list, &count);
  return std::any_of(names.begin(), names.begin() + std::clamp(count, 0, kMaxDevices),
                     [&](PLCHAR_VECTOR name) { return name != nullptr && device == name; });
}

// One PLplot stream drawing into `canvas` (8-bit RGB, prefilled) with world coordinates in canvas pixels.
// The stream is ended, and the caller's stream made current again, when the object goes.
class PlotStream {
 public:
  explicit PlotStream(cv::Mat& canvas) : width_(canvas.cols), height_(canvas.rows) {
    AbortMessage().clear();
    plsabort(RecordAbort);
    plgstrm(&previous_);
    plmkstrm(&stream_);
    plsdev(kDevice);
    plsmem(width_, height_, canvas.data);
    {
      const char* old_value = std::getenv(kFontVariable);
      const std::optional<std::string> saved = old_value ? std::optional<std::string>(old_value) : std::nullopt;
      ::setenv(kFontVariable, kFontFamilies, 1);
      plinit();
      if (saved) {
        ::setenv(kFontVariable, saved->c_str(), 1);
      } else {
        ::unsetenv(kFontVariable);
      }
    }
    pladv(0);
    plscol0a(kInvisibleColour, 0, 0, 0, 0.0);
    Unclip();
  }

  ~PlotStream() {
    plend1();
    plsstrm(previous_);
    plsabort(nullptr);
  }

  PlotStream(const PlotStream&) = delete;
  PlotStream& operator=(const PlotStream&) = delete;

  // Drawing is clipped to `box`.
  void ClipTo(const Box& box) {
    plvpor(box.left / width_, box.right / width_, box.bottom / height_, box.top / height_);
    plwind(box.left, box.right, box.bottom, box.top);
  }

  void Unclip() { ClipTo(Box{0, 0, static_cast<double>(width_), static_cast<double>(height_)}); }

  void SetPen(const ChartRgb& rgb, double alpha, double width_px, bool dashed = false) {
    plscol0a(kPenColour, rgb[0], rgb[1], rgb[2], std::clamp(alpha, 0.0, 1.0));
    plcol0(kPenColour);
    plwidth(std::max(width_px, 0.0));
    if (!dashed) {
      plstyl(0, nullptr, nullptr);
      return;
    }
    // The driver draws round caps, which lengthen every dash by one line width; the pattern allows for it.
    PLINT on = MicrometresFor(std::max(kDashOnWidths * width_px - width_px, 0.5));
    PLINT off = MicrometresFor(kDashOffWidths * width_px + width_px);
    plstyl(1, &on, &off);
  }

  void Polyline(const std::vector<PLFLT>& x, const std::vector<PLFLT>& y) {
    plline(static_cast<PLINT>(x.size()), x.data(), y.data());
  }

  void Segment(double x0, double y0, double x1, double y1) { pljoin(x0, y0, x1, y1); }

  void FillBox(const Box& box) {
    const PLFLT x[4] = {box.left, box.right, box.right, box.left};
    const PLFLT y[4] = {box.bottom, box.bottom, box.top, box.top};
    plfill(4, x, y);
  }

  void OutlineBox(const Box& box) {
    Polyline({box.left, box.right, box.right, box.left, box.left},
             {box.bottom, box.bottom, box.top, box.top, box.bottom});
  }

  void Disc(double x, double y, double radius) { plarc(x, y, radius, radius, 0, 360, 0, true); }

  // Text in the pen's colour, its line centred on `y`; `just` 0 puts its start at `x`, 0.5 its middle,
  // 1 its end. Vertical text reads upwards.
  void Text(double x, double y, double just, std::string_view text, double font_px, bool vertical = false) {
    SetFont(font_px);
    plptex(x, y, vertical ? 0 : 1, vertical ? 1 : 0, just, EscapeText(text).c_str());
  }

  // PLplot keeps its text measure private; a legend reports its width, which is the text's plus a border
  // that depends only on the font size.
  double TextWidth(std::string_view text, double font_px) {
    if (text.empty()) return 0;
    SetFont(font_px);
    const std::string escaped = EscapeText(text);
    return std::max(LegendWidth(escaped) - LegendBorder(), 0.0);
  }

 private:
  // Line patterns are given in micrometres; the cairo drivers count 72 pixels to the inch.
  static PLINT MicrometresFor(double px) { return static_cast<PLINT>(std::lround(px * 25400.0 / kPointsPerInch)); }

  void SetFont(double font_px) {
    // The driver sets text at chrht x 72 / 25.4 points, and Pango renders points at 96 pixels per inch.
    plschr(font_px * 25.4 / 96.0, 1.0);
  }

  double LegendWidth(const std::string& text) {
    const PLINT entry_option = PL_LEGEND_NONE, text_colour = kInvisibleColour;
    PLCHAR_VECTOR texts[1] = {text.c_str()};
    PLFLT width = 0, height = 0;
    pllegend(&width, &height, 0, PL_POSITION_SUBPAGE, 0, 0, 0, 0, 0, 1, 1, 1, 1, &entry_option, 0, 1.0, 1.0, 0,
             &text_colour, texts, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
             nullptr, nullptr);
    return width * width_;
  }

  double LegendBorder() {
    PLFLT chrdef = 0, chrht = 0;
    plgchr(&chrdef, &chrht);
    if (chrht != border_font_) {
      border_font_ = chrht;
      border_ = 2 * LegendWidth("0") - LegendWidth("00");
    }
    return border_;
  }

  int width_, height_;
  PLINT previous_ = 0, stream_ = 0;
  double border_font_ = -1, border_ = 0;
};

// The extent of the finite values, widened by the data margin; 0 to 1 without any.
Range AxisRange(const std::vector<double>& values) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (lo > hi) return {0, 1};
  const double margin = (hi - lo) * kDataMargin;
  lo -= margin;
  hi += margin;
  if (hi - lo <= 1e-12 * std::max(std::abs(lo), std::abs(hi))) {
    // A constant: 5 % either side of it, or +-0.05 around zero.
    const double spread = lo == 0 ? 0.05 : 0.05 * std::abs(lo);
    lo -= spread;
    hi += spread;
  }
  return {lo, hi};
}

struct PanelLayout {
  Box axes;
  Range x, y;
  AxisTicks x_ticks, y_ticks;
  double y_tick_label_width = 0;  // pixels, the widest
};

// Pixels of the figure's sizes, derived from its dpi.
struct Metrics {
  explicit Metrics(double dpi)
      : px_per_point(dpi / kPointsPerInch),
        font(kTextPoints * px_per_point),
        tick(kTickPoints * px_per_point),
        label_pad(kAxisLabelPadPoints * px_per_point),
        frame(kFrameWidthPoints * px_per_point),
        crop_border(kCropBorderInches * dpi) {}

  double px_per_point, font, tick, label_pad, frame, crop_border;

  // Room below a panel for its tick labels and x label.
  double BelowAxes(const ChartPanel& panel) const {
    return 2 * tick + font + (panel.x_label.empty() ? 0 : label_pad + font);
  }
};

int MaxIntervals(double axis_px, double px_per_label) {
  return std::clamp(static_cast<int>(axis_px / px_per_label), 1, 9);
}

std::vector<PanelLayout> LayOut(const ChartFigure& figure, const Metrics& m, PlotStream& stream, double width,
                                double height) {
  const int n = static_cast<int>(figure.panels.size());
  std::vector<PanelLayout> layouts(n);
  for (int i = 0; i < n; ++i) {
    std::vector<double> xs, ys;
    for (const ChartSeries& series : figure.panels[i].series) {
      for (std::size_t j = 0; j < series.x.size(); ++j) {
        if (!std::isfinite(series.x[j]) || !std::isfinite(series.y[j])) continue;
        xs.push_back(series.x[j]);
        ys.push_back(series.y[j]);
      }
    }
    layouts[i].x = AxisRange(xs);
    layouts[i].y = AxisRange(ys);
  }

  const double top = std::max(kTopFraction * height, m.font);
  const double bottom = std::max(kBottomFraction * height, m.BelowAxes(figure.panels.back()) + m.crop_border);
  double gap_needed = 0;
  for (int i = 0; i + 1 < n; ++i) gap_needed = std::max(gap_needed, m.BelowAxes(figure.panels[i]) + m.font);
  const double room = height - top - bottom;
  double panel_height = room / (n + kPanelGapFraction * (n - 1));
  double gap = kPanelGapFraction * panel_height;
  if (gap < gap_needed) {
    gap = gap_needed;
    panel_height = (room - (n - 1) * gap) / n;
  }
  panel_height = std::max(panel_height, 1.0);

  double left = kLeftFraction * width;
  for (int i = 0; i < n; ++i) {
    PanelLayout& layout = layouts[i];
    layout.y_ticks = MakeAxisTicks(layout.y.lo, layout.y.hi, MaxIntervals(panel_height, 2 * m.font));
    for (const std::string& label : layout.y_ticks.labels) {
      layout.y_tick_label_width = std::max(layout.y_tick_label_width, stream.TextWidth(label, m.font));
    }
    const ChartPanel& panel = figure.panels[i];
    left = std::max(left, 2 * m.tick + layout.y_tick_label_width + (panel.y_label.empty() ? 0 : m.label_pad + m.font) +
                              m.crop_border);
  }
  const double right = width - std::max(kRightFraction * width, 3 * m.font + m.crop_border);
  const double panel_width = std::max(right - left, 1.0);

  for (int i = 0; i < n; ++i) {
    PanelLayout& layout = layouts[i];
    const double panel_top = height - top - i * (panel_height + gap);
    layout.axes = Box{left, panel_top - panel_height, left + panel_width, panel_top};
    layout.x_ticks = MakeAxisTicks(layout.x.lo, layout.x.hi, MaxIntervals(panel_width, 3 * m.font));
  }
  return layouts;
}

// Maps data values of a panel to canvas pixels.
struct DataToPixel {
  const PanelLayout& layout;

  double X(double x) const {
    return layout.axes.left + (x - layout.x.lo) / (layout.x.hi - layout.x.lo) * layout.axes.Width();
  }
  double Y(double y) const {
    return layout.axes.bottom + (y - layout.y.lo) / (layout.y.hi - layout.y.lo) * layout.axes.Height();
  }
};

void DrawMarker(PlotStream& stream, const ChartSeries& series, const ChartRgb& rgb, double x, double y,
                const Metrics& m) {
  const double edge = kMarkerEdgePoints * m.px_per_point;
  const double size = series.marker_size * m.px_per_point;
  switch (series.marker) {
    case ChartSeries::Marker::kNone:
      return;
    case ChartSeries::Marker::kCircle:
      stream.SetPen(rgb, series.alpha, 0);
      stream.Disc(x, y, (size + edge) / 2);
      return;
    case ChartSeries::Marker::kCross:
      stream.SetPen(rgb, series.alpha, edge);
      stream.Segment(x - size / 2, y - size / 2, x + size / 2, y + size / 2);
      stream.Segment(x - size / 2, y + size / 2, x + size / 2, y - size / 2);
      return;
  }
}

// Draws the lines and markers of a series, the lines broken at non-finite points.
void DrawSeries(PlotStream& stream, const ChartSeries& series, const ChartRgb& rgb, const DataToPixel& to_pixel,
                const Metrics& m) {
  const std::size_t n = series.x.size();
  auto finite = [&](std::size_t j) { return std::isfinite(series.x[j]) && std::isfinite(series.y[j]); };
  if (series.line) {
    stream.SetPen(rgb, series.alpha, series.width * m.px_per_point, series.dashed);
    std::vector<PLFLT> xs, ys;
    for (std::size_t j = 0; j <= n; ++j) {
      if (j < n && finite(j)) {
        xs.push_back(to_pixel.X(series.x[j]));
        ys.push_back(to_pixel.Y(series.y[j]));
        continue;
      }
      if (xs.size() >= 2) stream.Polyline(xs, ys);
      xs.clear();
      ys.clear();
    }
  }
  if (series.marker == ChartSeries::Marker::kNone) return;
  for (std::size_t j = 0; j < n; ++j) {
    if (finite(j)) DrawMarker(stream, series, rgb, to_pixel.X(series.x[j]), to_pixel.Y(series.y[j]), m);
  }
}

bool SegmentCrossesBox(double x0, double y0, double x1, double y1, const Box& box) {
  // Liang-Barsky: clip the segment's parameter range against each side.
  const double dx = x1 - x0, dy = y1 - y0;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 - box.left, box.right - x0, y0 - box.bottom, box.top - y0};
  double t0 = 0, t1 = 1;
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
    if (t0 > t1) return false;
  }
  return true;
}

struct LegendEntry {
  const ChartSeries* series;
  ChartRgb rgb;
};

// How much of the data a legend at `box` would hide: the points under it and the lines through it.
int LegendBadness(const Box& box, const std::vector<LegendEntry>& drawn, const DataToPixel& to_pixel) {
  int badness = 0;
  for (const LegendEntry& entry : drawn) {
    const ChartSeries& series = *entry.series;
    bool crossed = false;
    double px = 0, py = 0;
    bool have_previous = false;
    for (std::size_t j = 0; j < series.x.size(); ++j) {
      if (!std::isfinite(series.x[j]) || !std::isfinite(series.y[j])) {
        have_previous = false;
        continue;
      }
      const double x = to_pixel.X(series.x[j]), y = to_pixel.Y(series.y[j]);
      if (box.Contains(x, y)) ++badness;
      if (series.line && have_previous && !crossed) crossed = SegmentCrossesBox(px, py, x, y, box);
      px = x;
      py = y;
      have_previous = true;
    }
    if (crossed) ++badness;
  }
  return badness;
}

void DrawLegend(PlotStream& stream, const ChartPanel& panel, const std::vector<LegendEntry>& drawn,
                const DataToPixel& to_pixel, const Metrics& m) {
  std::vector<LegendEntry> entries;
  for (const LegendEntry& entry : drawn) {
    if (!entry.series->label.empty()) entries.push_back(entry);
  }
  if (!panel.legend || entries.empty()) return;

  const double em = panel.legend_font_size > 0 ? panel.legend_font_size * m.px_per_point : m.font;
  const int count = static_cast<int>(entries.size());
  const int columns = std::clamp(panel.legend_columns, 1, count);
  const int rows = (count + columns - 1) / columns;
  // Filled column by column.
  std::vector<double> text_widths(columns, 0.0);
  for (int i = 0; i < count; ++i) {
    text_widths[i / rows] = std::max(text_widths[i / rows], stream.TextWidth(entries[i].series->label, em));
  }
  double width = 2 * kLegendBorderPad * em + (columns - 1) * kLegendColumnGap * em;
  for (double text_width : text_widths) width += (kLegendHandleLength + kLegendHandleTextGap) * em + text_width;
  const double height = 2 * kLegendBorderPad * em + rows * em + (rows - 1) * kLegendRowGap * em;

  // The candidate places, in order of preference among equally good ones.
  const Box& axes = to_pixel.layout.axes;
  const double pad = kLegendAxesPad * em;
  const double left = axes.left + pad, right = axes.right - pad - width,
               centre_x = (axes.left + axes.right - width) / 2;
  const double top = axes.top - pad - height, bottom = axes.bottom + pad,
               centre_y = (axes.bottom + axes.top - height) / 2;
  const std::array<std::array<double, 2>, 9> corners{{{right, top},
                                                      {left, top},
                                                      {left, bottom},
                                                      {right, bottom},
                                                      {right, centre_y},
                                                      {left, centre_y},
                                                      {centre_x, bottom},
                                                      {centre_x, top},
                                                      {centre_x, centre_y}}};
  Box box{};
  int best = std::numeric_limits<int>::max();
  for (const auto& [x, y] : corners) {
    const Box candidate{x, y, x + width, y + height};
    const int badness = LegendBadness(candidate, drawn, to_pixel);
    if (badness < best) {
      best = badness;
      box = candidate;
    }
  }

  stream.Unclip();
  stream.SetPen(kWhite, kLegendFaceAlpha, 0);
  stream.FillBox(box);
  stream.SetPen(kLegendEdgeRgb, 1.0, kLegendFrameWidthPoints * m.px_per_point);
  stream.OutlineBox(box);
  double column_left = box.left + kLegendBorderPad * em;
  for (int column = 0; column < columns; ++column) {
    for (int row = 0; row < rows && column * rows + row < count; ++row) {
      const LegendEntry& entry = entries[column * rows + row];
      const ChartSeries& series = *entry.series;
      const double y = box.top - kLegendBorderPad * em - row * (1 + kLegendRowGap) * em - em / 2;
      const double handle_end = column_left + kLegendHandleLength * em;
      if (series.line) {
        stream.SetPen(entry.rgb, series.alpha, series.width * m.px_per_point, series.dashed);
        stream.Segment(column_left, y, handle_end, y);
      }
      DrawMarker(stream, series, entry.rgb, (column_left + handle_end) / 2, y, m);
      stream.SetPen(kChartBlack, 1.0, m.frame);
      stream.Text(handle_end + kLegendHandleTextGap * em, y, 0, series.label, em);
    }
    column_left += (kLegendHandleLength + kLegendHandleTextGap) * em + text_widths[column] + kLegendColumnGap * em;
  }
}

void DrawPanel(PlotStream& stream, const ChartPanel& panel, const PanelLayout& layout, const Metrics& m) {
  const DataToPixel to_pixel{layout};
  const Box& axes = layout.axes;

  stream.ClipTo(axes);
  if (panel.grid) {
    stream.SetPen(kGridRgb, 1.0, m.frame);
    for (double x : layout.x_ticks.values) stream.Segment(to_pixel.X(x), axes.bottom, to_pixel.X(x), axes.top);
    for (double y : layout.y_ticks.values) stream.Segment(axes.left, to_pixel.Y(y), axes.right, to_pixel.Y(y));
  }
  std::vector<LegendEntry> drawn;
  std::size_t next_colour = 0;
  for (const ChartSeries& series : panel.series) {
    const ChartRgb rgb = series.rgb ? *series.rgb : kChartColourCycle[next_colour++ % kChartColourCycle.size()];
    DrawSeries(stream, series, rgb, to_pixel, m);
    drawn.push_back({&series, rgb});
  }

  stream.Unclip();
  stream.SetPen(kChartBlack, 1.0, m.frame);
  stream.OutlineBox(axes);
  for (std::size_t i = 0; i < layout.x_ticks.values.size(); ++i) {
    const double x = to_pixel.X(layout.x_ticks.values[i]);
    stream.Segment(x, axes.bottom, x, axes.bottom - m.tick);
    stream.Text(x, axes.bottom - 2 * m.tick - m.font / 2, 0.5, layout.x_ticks.labels[i], m.font);
  }
  for (std::size_t i = 0; i < layout.y_ticks.values.size(); ++i) {
    const double y = to_pixel.Y(layout.y_ticks.values[i]);
    stream.Segment(axes.left, y, axes.left - m.tick, y);
    stream.Text(axes.left - 2 * m.tick, y, 1.0, layout.y_ticks.labels[i], m.font);
  }
  if (!panel.x_label.empty()) {
    const double y = axes.bottom - 2 * m.tick - m.font - m.label_pad - m.font / 2;
    stream.Text((axes.left + axes.right) / 2, y, 0.5, panel.x_label, m.font);
  }
  if (!panel.y_label.empty()) {
    const double x = axes.left - 2 * m.tick - layout.y_tick_label_width - m.label_pad - m.font / 2;
    stream.Text(x, (axes.bottom + axes.top) / 2, 0.5, panel.y_label, m.font, true);
  }

  DrawLegend(stream, panel, drawn, to_pixel, m);
}

// libpng's write callback: appends to the std::string given as the write structure's io pointer.
void AppendPngBytes(png_structp png, png_bytep data, std::size_t size) {
  auto* bytes = static_cast<std::string*>(png_get_io_ptr(png));
  try {
    bytes->append(reinterpret_cast<const char*>(data), size);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

// An 8-bit RGB image as PNG bytes, with `dpi` recorded as its pHYs chunk (pixels per metre). The Sub
// filter, zlib's fastest level and its run-length strategy are what the charts have always been written
// with, so a chart keeps its bytes.
std::string EncodePng(const cv::Mat& rgb, double dpi) {
  if (rgb.type() != CV_8UC3 || rgb.empty()) throw std::logic_error("a chart canvas is 8-bit RGB");
  const auto per_metre = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
  std::vector<png_bytep> rows(static_cast<std::size_t>(rgb.rows));
  for (int row = 0; row < rgb.rows; ++row) rows[static_cast<std::size_t>(row)] = const_cast<png_bytep>(rgb.ptr(row));
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::bad_alloc();
  }
  // libpng reports its errors by a long jump back here; nothing with a destructor is made after this point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("the chart could not be encoded as PNG");
  }
  png_set_write_fn(png, &bytes, AppendPngBytes, nullptr);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(rgb.cols), static_cast<png_uint_32>(rgb.rows), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, per_metre, per_metre, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// The canvas cut to its non-white content plus the border, as PNG bytes.
std::string EncodeCropped(const cv::Mat& rgb, double dpi) {
  cv::Mat white;
  cv::inRange(rgb, cv::Scalar::all(255), cv::Scalar::all(255), white);
  cv::Rect content = cv::boundingRect(~white);
  if (content.empty()) content = cv::Rect(0, 0, rgb.cols, rgb.rows);
  const int border = static_cast<int>(std::lround(kCropBorderInches * dpi));
  const cv::Rect kept =
      cv::Rect(content.x - border, content.y - border, content.width + 2 * border, content.height + 2 * border) &
      cv::Rect(0, 0, rgb.cols, rgb.rows);
  return EncodePng(rgb(kept), dpi);
}

}  // namespace

AxisTicks MakeAxisTicks(double lo, double hi, int max_intervals) {
  AxisTicks ticks;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) return ticks;
  const double raw_step = (hi - lo) / std::max(max_intervals, 1);
  // Steps are mantissa x 10^exponent.
  constexpr std::array<double, 4> kMantissas{1, 2, 2.5, 5};
  int exponent = static_cast<int>(std::floor(std::log10(raw_step)));
  int mantissa_index = 0;
  // Value of k steps, computed from integers so that 3 steps of 0.1 read 0.3.
  auto value_of = [&](long long k) {
    const double units = static_cast<double>(k) * kMantissas[mantissa_index];
    return exponent >= 0 ? units * std::pow(10.0, exponent) : units / std::pow(10.0, -exponent);
  };
  auto step_of = [&]() { return value_of(1); };
  while (step_of() < raw_step * (1 - 1e-9)) {
    if (++mantissa_index == static_cast<int>(kMantissas.size())) {
      mantissa_index = 0;
      ++exponent;
    }
  }
  // At least two ticks where a finer step allows.
  long long first = 0, last = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const double step = step_of();
    first = static_cast<long long>(std::ceil(lo / step - 1e-9));
    last = static_cast<long long>(std::floor(hi / step + 1e-9));
    if (last - first >= 1) break;
    if (mantissa_index == 0) {
      mantissa_index = 3;
      --exponent;
    } else {
      --mantissa_index;
    }
  }
  const int decimals = std::max(0, -exponent + (kMantissas[mantissa_index] == 2.5 ? 1 : 0));
  for (long long k = first; k <= last; ++k) {
    const double value = value_of(k);
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    ticks.values.push_back(value);
    ticks.labels.emplace_back(text, result.ptr);
  }
  return ticks;
}

std::string LineChartPng(const ChartFigure& figure, const std::filesystem::path& png) {
  if (figure.panels.empty()) throw std::invalid_argument("a chart needs at least one panel");
  if (!(figure.dpi > 0) || !(figure.width_in > 0) || !(figure.height_in > 0)) {
    throw std::invalid_argument("a chart needs a positive size and dpi");
  }
  for (const ChartPanel& panel : figure.panels) {
    for (const ChartSeries& series : panel.series) {
      if (series.x.size() != series.y.size()) {
        throw std::invalid_argument("chart series \"" + series.label + "\" has x and y of different lengths");
      }
    }
  }
  const int width = static_cast<int>(std::lround(figure.width_in * figure.dpi));
  const int height = static_cast<int>(std::lround(figure.height_in * figure.dpi));
  if (width < 1 || height < 1 || width > kMaxCanvasPixels || height > kMaxCanvasPixels) {
    throw std::invalid_argument("a chart canvas must be 1 to 32767 pixels a side");
  }
  if (!DeviceInstalled(kDevice)) {
    throw OutputError(png, "cannot draw the chart: the PLplot cairo driver is not installed");
  }

  cv::Mat canvas(height, width, CV_8UC3, cv::Scalar::all(255));
  {
    PlotStream stream(canvas);
    const Metrics metrics(figure.dpi);
    const std::vector<PanelLayout> layouts = LayOut(figure, metrics, stream, width, height);
    for (std::size_t i = 0; i < figure.panels.size(); ++i) DrawPanel(stream, figure.panels[i], layouts[i], metrics);
  }
  if (!AbortMessage().empty()) throw OutputError(png, "cannot draw the chart: " + AbortMessage());
  return EncodeCropped(canvas, figure.dpi);
}

void WriteLineChart(const std::filesystem::path& png, const ChartFigure& figure) {
  WriteWholeFile(png, LineChartPng(figure, png));
}

}  // namespace rzcal

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, which lays out the charts' text, drops its one-time caches without freeing them; the leak
// checker is told so here, beside the code that brings fontconfig in, for every program that draws charts.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
