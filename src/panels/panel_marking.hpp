#pragma once

// The operator's marking of reference panels, without any window: the composite of a panel group, the
// zoomed view of it, the mouse handler's state and rules, and the level counts. A windowing layer
// (src/marking) only opens windows, forwards (event, x, y, flags) here and shows what comes back, so every
// rule runs in tests without a display.

#include <array>
#include <filesystem>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_report.hpp"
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

// The stretch of every image put into the composite: the 10th and 90th percentiles a, b (linear between
// ranks) set the black point a - 0.1 (b - a) and the white point b + 0.5 (b - a). Any one-channel depth in,
// CV_8U out; an image of one value gives all 0.
cv::Mat StretchPanelImage(const cv::Mat& image);

// `gray_imshow`'s drawing: title i with its baseline starting at (600 i, 30), "waiting..." in red, the
// others in cyan. The titles become pixels of the composite.
inline constexpr std::string_view kWaitingTitle = "waiting...";
void DrawPanelTitles(cv::Mat& composite, const std::vector<std::string>& titles);

// The window's size on screen (a 2.5th of the composite) and its place, from the screen height alone.
cv::Size MarkingWindowSize(const cv::Size& composite);
cv::Point MarkingWindowPosition(const cv::Size& composite, int screen_height);

// The mouse handler of one composite window. One class serves both panel sets: it writes the tables it is
// given (the set's rectangles in composite coordinates and the drawn ones in display coordinates).
class PanelMouseHandler {
 public:
  using WarningSink = std::function<void(std::string_view)>;

  PanelMouseHandler(gray_window_state& state, PanelRectangleTable& gray_area, PanelRectangleTable& select_range,
                    WarningSink warn);

  // What the window should do after one event.
  struct Response {
    std::optional<cv::Mat> shown;  // show this image
    bool close_window = false;     // let events run for 100 ms, then destroy the window
  };
  Response OnMouse(int event, int x, int y, int flags);

  int group() const { return group_; }
  cv::Size composite_size() const { return state_.gray_tif_all.size(); }

 private:
  cv::Mat ViewFor(cv::Point point);
  void DrawStoredRectangles(cv::Mat& view) const;
  void StoreDrag();

  gray_window_state& state_;
  PanelRectangleTable& gray_area_;
  PanelRectangleTable& select_range_;
  WarningSink warn_;
  int group_;
};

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

// A group's composite and the homographies that made it (none for the 761 nm slot).
struct PanelComposite {
  cv::Mat composite;
  std::vector<std::optional<cv::Matx33d>> homographies;
};

// What `get_gray_area` needs from a windowing layer.
class MarkingWindows {
 public:
  virtual ~MarkingWindows() = default;
  // nullopt when windows can be opened, else the reason (no display).
  virtual std::optional<std::string> Unavailable() = 0;
  // Shows the composite (its titles already drawn) in window `name`, creating the window when needed,
  // and lets it paint.
  virtual void Show(const std::string& name, const cv::Mat& composite) = 0;
  // Attaches the handler to the window and waits until a key is pressed or the window is gone.
  virtual void Interact(const std::string& name, PanelMouseHandler& handler) = 0;
  virtual void DestroyAll() = 0;
};

// Registers every image of the group starting at `group_start` onto its 761 nm image (a Bayer camera's
// green plane), stretches and places them, showing the composite at the steps an operator watches.
PanelComposite BuildPanelComposite(const std::vector<std::filesystem::path>& images, int group_start, int channel_num,
                                   MarkingWindows& windows);

// How a group's composite is made; tests of the marking's course pass one that registers nothing.
using CompositeBuilder = std::function<PanelComposite(const std::vector<std::filesystem::path>& images, int group_start,
                                                      int channel_num, MarkingWindows& windows)>;

// `get_gray_area` for the panel set `gray_type` (0 ground, 1 airborne): checks, fresh rectangle tables,
// one window per group, the level count. Warnings go to `report`. Returns true when the marking completed:
// homographies and the level count are then stored in `set` and `gray_number`, and the caller runs the
// reflectance table's heading update. Rectangles marked before an early end stay in `set`.
bool MarkPanelSet(int gray_type, int channel_num, PanelSet& set, std::array<int, 2>& gray_number,
                  MarkingWindows& windows, RunReport& report, const CompositeBuilder& build = BuildPanelComposite);

}  // namespace rzcal
