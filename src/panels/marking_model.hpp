#pragma once

// The model of the operator's panel marking: the state of a group's window, the zoomed view of its
// composite, the one transform between display and composite, and the rules that count what was marked.
// No window and no drawing beyond the view's crops: the mouse handler (panels/panel_marking.hpp) and the
// windows (src/marking) build on it.

#include <cstddef>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panels/panel_set.hpp"

namespace rzcal {

// OpenCV's numbering of mouse events and flags, so the window layer forwards them unchanged.
inline constexpr int kMouseMove = 0;
inline constexpr int kMouseLeftDown = 1;
inline constexpr int kMouseLeftUp = 4;
inline constexpr int kMouseWheel = 10;
inline constexpr int kMouseFlagLeftButton = 1;
// The wheel's signed delta sits in the upper 16 bits of the flags; forward is positive.
inline int MouseWheelDelta(int flags) { return static_cast<short>((flags >> 16) & 0xffff); }
inline int MouseWheelFlags(int delta) { return static_cast<int>(static_cast<unsigned>(delta & 0xffff) << 16); }

// The handlers take every panel as this wide in the view, whatever the images' width.
inline constexpr int kDisplayPanelWidth = 600;
inline constexpr double kZoomStep = 1.1;
inline constexpr double kMaxZoom = 6.0;

// The state of one open composite window, shared by the calls of its mouse handler. Per-panel fields
// hold one value per camera slot.
struct gray_window_state {
  cv::Mat gray_tif_all;  // the composite: H x W * channel_num, CV_8UC3 (BGR), titles drawn in
  std::string window_name;
  std::optional<cv::Point> press_point;    // display point of the last left press
  std::optional<cv::Point> release_point;  // set from a release until its drag is stored
  int group_start = 0;                     // index in the panel list of the group's first image
  std::vector<double> factor;              // zoom, within [1, kMaxZoom]
  std::vector<int> col_all;                // view centre, composite columns
  std::vector<int> row_all;                // view centre, rows
  std::vector<int> col_start;              // first column of the shown crop, panel-local
  std::vector<int> row_start;              // first row of the shown crop
  std::vector<double> factor_new;          // crop size / panel size, at most 1
  std::vector<int> level_count;            // levels marked per panel

  gray_window_state(cv::Mat composite, std::string name, int first_image, int channel_num);
  int channel_num() const { return static_cast<int>(factor.size()); }

  // The one transform between the display and the composite, through the crop panel m shows: a display
  // point taken relative to panel m's left edge to composite coordinates (halves to even), and a
  // composite point of panel m to display coordinates.
  cv::Point CompositePoint(int m, cv::Point in_panel) const;
  cv::Point DisplayPoint(int m, cv::Point composite) const;
};

// The view of `updata_image`: each panel replaced by its crop resized to the panel's size.
struct PanelView {
  cv::Mat image;
  std::vector<int> col_start;
  std::vector<int> row_start;
  std::vector<double> factor_new;
};

// The view for display point `point3`: a point in the first panel (x below the panel width) shows every
// panel through the first panel's crop, any other point each panel through its own.
PanelView updata_image(const cv::Mat& img2, const std::vector<double>& factor, const std::vector<int>& col_all,
                       const std::vector<int>& row_all, cv::Point point3);

// Tables of `groups` groups of unmarked rectangles, gray_number_max levels of `channel_num` slots each.
PanelRectangleTable FreshRectangleTable(int groups, int channel_num);

// "请框选2阶灰板！"
std::string TooManyLevelsWarning();

// How a group's window ended, from its panels' level counts.
enum class GroupEnd {
  kNext,           // go on with the next group
  kStopMarking,    // a press asked for a third level: leave the group loop, count what was marked
  kUnequalLevels,  // the panels hold different numbers of levels: "不同波段框选阶数不同！"
};
GroupEnd EndOfGroup(const std::vector<int>& level_count);
inline constexpr std::string_view kUnequalBandLevelsWarning = "不同波段框选阶数不同！";

// The refusals before anything changes: no panel list, or a list that is not whole groups. nullopt: go on.
std::optional<std::string> MarkingRefusal(int gray_type, std::size_t image_count, int channel_num);

// The set's level count from its rectangle table: per group gray_number_max less its levels without a
// first-slot rectangle; a group without any, or groups that differ, give the warning instead.
struct SetLevelCount {
  std::optional<int> gray_number;
  std::string warning;
};
SetLevelCount CountSetLevels(const PanelRectangleTable& gray_area, int gray_type);

}  // namespace rzcal
